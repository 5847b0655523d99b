// The default output: one line per event and per loss notice, in time order.
#pragma once

#include "tools/kelfmt/accounting.h"
#include "tools/kelfmt/event.h"
#include "tools/kelfmt/formatrun.h"
#include "tools/kelfmt/payload.h"

// "2026-12-22 15:49:27.123456 cpu 3 1234/1235 NAME" and a blank: what every event line of
// the default layout begins with.
void PutLineStart(FormatRun& run, const EventRecord& event, const char* name);

void PutEventLine(FormatRun& run, const EventRecord& event, const PayloadVerdict& verdict);

// "TIME -- N records lost: WHY (FILE, offset N)"; the file and offset say where it showed.
void PutNoticeLine(FormatRun& run, const LossNotice& notice, uint64_t time,
                   const char* fileName, uint64_t fileOffset);

// The line of a kernel event (its own layout, kept apart from the others).
void PutKernelEventLine(FormatRun& run, const EventRecord& event);

// The same of an event already taken apart (from a record or from a kernel page), without the
// line end.
struct KernelEvent;
void PutKernelEventText(FormatRun& run, const KernelEvent& kernel);
// What follows the time in that layout: "event: fields".
void PutKernelEventBody(FormatRun& run, const KernelEvent& kernel);
