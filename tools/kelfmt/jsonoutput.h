// --json: the Chrome trace-event format, one object with "traceEvents": an array of instant
// events ("ph":"i") with "ts" in microseconds, "pid", "tid", "name" and "args". Loss notices
// are instant events of global scope named "records lost" or "sequence restart". The events of
// kernel pages make a timeline of their own (kerneltimeline.h).
#pragma once

#include "tools/kelfmt/accounting.h"
#include "tools/kelfmt/event.h"
#include "tools/kelfmt/formatrun.h"
#include "tools/kelfmt/outputsink.h"
#include "tools/kelfmt/payload.h"

void BeginJsonOutput(FormatRun& run);
void EndJsonOutput(FormatRun& run);

// Begins an event up to the opening brace of its "args"; the caller adds the arguments, each
// with a leading comma except the first, then EndJsonEvent.
void BeginJsonEvent(FormatRun& run, const char* name, const char* category, uint64_t time,
                    uint32_t pid, uint32_t tid, bool global);
void EndJsonEvent(FormatRun& run);

// Nanoseconds as microseconds with three decimals.
void PutJsonMicroseconds(OutputSink& out, uint64_t time);

// `"key":value` with a leading comma unless `first`; inline, so that a literal key's length is
// known where it is written.
inline void PutJsonKey(OutputSink& out, const char* key, bool first)
{
    if (!first) {
        PutChar(out, ',');
    }
    PutChar(out, '"');
    PutText(out, key);
    PutText(out, "\":");
}

void PutEventJson(FormatRun& run, const EventRecord& event, const PayloadVerdict& verdict);
void PutNoticeJson(FormatRun& run, const LossNotice& notice, uint64_t time,
                   const char* fileName, uint64_t fileOffset);

// The arguments of a kernel event, behind "cpu" and "sequence".
void PutKernelEventJsonArgs(FormatRun& run, const EventRecord& event);

// Those of an event already taken apart (from a record or from a kernel page): "event" ...
// "fields".
struct KernelEvent;
void PutKernelEventJsonFields(FormatRun& run, const KernelEvent& kernel);

// "sequence" and "cpu" of the record an event came in.
void PutJsonRecordArgs(OutputSink& out, const EventRecord& event);
