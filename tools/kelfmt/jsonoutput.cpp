/*
 * Writes the run's events and loss notices as one JSON object, piece by piece and without building
 * it in memory. BeginJsonOutput must come first and EndJsonOutput last; between them each event is
 * opened by BeginJsonEvent, given its arguments and closed by EndJsonEvent. The run's
 * jsonEventWritten flag carries the comma state from one event to the next, so events cannot be
 * nested.
 */
#include "tools/kelfmt/jsonoutput.h"

#include "tools/kelfmt/escape.h"
#include "tools/kelfmt/kerneltimeline.h"
#include "tools/kelfmt/outputsink.h"
#include "tracefile/record.h"

void BeginJsonOutput(FormatRun& run)
{
    // No newline here: each event brings its own in front, and with no events the closing text
    // still makes a valid empty array.
    PutText(*run.out, "{\"traceEvents\":[");
    run.jsonEventWritten = false;
}

void EndJsonOutput(FormatRun& run)
{
    // Must run before the bracket is closed, so that any events it still writes land inside the
    // array.
    EndKernelTimeline(run);
    // The unit only tells a viewer how to display times; "ts" stays in microseconds.
    PutText(*run.out, "\n],\"displayTimeUnit\":\"ns\"}\n");
}

void PutJsonMicroseconds(OutputSink& out, uint64_t time)
{
    // Integer arithmetic keeps every digit, which a double could not for nanoseconds since 1970.
    // The padding matters: 1005 gives 1.005, where unpadded it would read 1.5.
    PutDecimal(out, time / 1000);
    PutChar(out, '.');
    PutZeroPadded(out, time % 1000, 3);
}

void BeginJsonEvent(FormatRun& run, const char* name, const char* category, uint64_t time,
                    uint32_t pid, uint32_t tid, bool global)
{
    OutputSink& out = *run.out;
    // The comma goes before an event, not after it, because JSON allows none behind the last
    // element and the last event is not known in advance.
    PutText(out, run.jsonEventWritten ? ",\n{" : "\n{");
    run.jsonEventWritten = true;
    PutJsonKey(out, "name", true);
    PutJsonText(out, name);
    PutJsonKey(out, "cat", false);
    PutJsonText(out, category);
    PutText(out, ",\"ph\":\"i\",\"s\":\"");
    PutChar(out, global ? 'g' : 't');
    PutChar(out, '"');
    // Microseconds with the nanoseconds as three decimals.
    PutJsonKey(out, "ts", false);
    PutJsonMicroseconds(out, time);
    PutJsonKey(out, "pid", false);
    PutDecimal(out, pid);
    PutJsonKey(out, "tid", false);
    PutDecimal(out, tid);
    PutJsonKey(out, "args", false);
    PutChar(out, '{');
}

void EndJsonEvent(FormatRun& run)
{
    // The first brace closes "args", the second the event itself.
    PutText(*run.out, "}}");
}

// Has to be the first to write into "args", since "sequence" goes out without a comma; whatever
// follows needs a leading one. An unknown CPU is left out, not shown as a number.
void PutJsonRecordArgs(OutputSink& out, const EventRecord& event)
{
    PutJsonKey(out, "sequence", true);
    PutDecimal(out, event.sequence);
    if (event.cpu != TRACE_RECORD_CPU_UNKNOWN) {
        PutJsonKey(out, "cpu", false);
        PutDecimal(out, event.cpu);
    }
}

// Both keys take a leading comma, so an argument must already stand before them.
static void PutCodeArgs(OutputSink& out, const EventRecord& event)
{
    PutJsonKey(out, "major", false);
    PutDecimal(out, event.major);
    PutJsonKey(out, "minor", false);
    PutDecimal(out, event.minor);
}

// The payload as hexadecimal digits in a string.
static void PutHexString(OutputSink& out, const uint8_t* bytes, size_t size)
{
    PutChar(out, '"');
    for (size_t i = 0; i < size; i++) {
        PutHexByte(out, bytes[i]);
    }
    PutChar(out, '"');
}

void PutEventJson(FormatRun& run, const EventRecord& event, const PayloadVerdict& verdict)
{
    OutputSink& out = *run.out;
    const char* name = EventName(event);
    BeginJsonEvent(run, name, name, event.timestamp, event.pid, event.tid, false);
    PutJsonRecordArgs(out, event);
    // A kind without a case here would still give valid JSON, with just the record's own
    // arguments.
    switch (event.kind) {
    case RECORD_KIND_USER: {
        PutCodeArgs(out, event);
        PutJsonKey(out, "text", false);
        // Text that is not UTF-8 also goes out byte for byte in hexadecimal.
        if (!PutJsonString(out, event.payload, event.payloadSize)) {
            PutJsonKey(out, "bytes", false);
            PutHexString(out, event.payload, event.payloadSize);
        }
        break;
    }
    case RECORD_KIND_GENERATED:
        PutJsonKey(out, "size", false);
        PutDecimal(out, event.payloadSize);
        PutJsonKey(out, "sound", false);
        PutText(out, verdict.sound ? "true" : "false");
        // The verdict's value is written only for a sound payload; otherwise the key is missing,
        // so a reader must test "sound" first.
        if (verdict.sound) {
            PutJsonKey(out, "counter", false);
            PutDecimal(out, verdict.value);
        }
        break;
    case RECORD_KIND_KERNEL:
        PutKernelEventJsonArgs(run, event);
        break;
    case RECORD_KIND_LOSS:
        PutCodeArgs(out, event);
        PutJsonKey(out, "sound", false);
        PutText(out, verdict.sound ? "true" : "false");
        if (verdict.sound) {
            PutJsonKey(out, "lost", false);
            PutDecimal(out, verdict.value);
        }
        break;
    }
    EndJsonEvent(run);
}

void PutNoticeJson(FormatRun& run, const LossNotice& notice, uint64_t time,
                   const char* fileName, uint64_t fileOffset)
{
    OutputSink& out = *run.out;
    bool restart = notice.kind == NOTICE_RESTART;
    // A notice is tied to no process here, hence pid and tid 0 and the global scope.
    BeginJsonEvent(run, restart ? "sequence restart" : "records lost", "loss", time, 0, 0, true);
    PutJsonKey(out, "count", true);
    PutDecimal(out, notice.count);
    PutJsonKey(out, "reason", false);
    // The "reason" key is already out, so each kind must write a value here; a new kind without a
    // case would leave broken JSON.
    switch (notice.kind) {
    case NOTICE_OVERWRITTEN:
        PutJsonText(out, "overwritten in the trace buffer before this copy");
        break;
    case NOTICE_BLOCK_LOST:
        PutJsonText(out, "the system buffers wrapped before this block");
        break;
    case NOTICE_GAP:
        PutJsonText(out, "sequence numbers missing");
        PutJsonKey(out, "firstMissing", false);
        PutDecimal(out, notice.firstMissing);
        break;
    case NOTICE_RESTART:
        PutJsonText(out, "sequence numbers start again");
        break;
    }
    PutJsonKey(out, "resumedAt", false);
    PutDecimal(out, notice.resumedAt);
    PutJsonKey(out, "file", false);
    PutJsonText(out, fileName);
    PutJsonKey(out, "offset", false);
    PutDecimal(out, fileOffset);
    EndJsonEvent(run);
}
