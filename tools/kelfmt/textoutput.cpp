/*
 * Formats events and loss notices as lines of text in the output sink. PutEventLine chooses the
 * layout by the event's kind and uses the verdict to print either the payload's value or a DAMAGED
 * note. PutNoticeLine words a loss by its reason and ends with the place where it showed. Both
 * take the time through the run's one timeText cache, and neither flushes, so lines wait in the
 * sink until it fills or is flushed elsewhere.
 */
#include "tools/kelfmt/textoutput.h"

#include "tools/kelfmt/escape.h"
#include "tools/kelfmt/timetext.h"
#include "tracefile/record.h"

// Stops right after the name; the callers below start what follows with a blank of their own.
void PutLineStart(FormatRun& run, const EventRecord& event, const char* name)
{
    OutputSink& out = *run.out;
    PutWallClock(out, run.timeText, event.timestamp);
    PutText(out, " cpu ");
    if (event.cpu == TRACE_RECORD_CPU_UNKNOWN) {
        PutChar(out, '?');
    } else {
        PutDecimal(out, event.cpu);
    }
    PutChar(out, ' ');
    PutDecimal(out, event.pid);
    PutChar(out, '/');
    PutDecimal(out, event.tid);
    PutChar(out, ' ');
    PutText(out, name);
}

static void PutCodes(OutputSink& out, const EventRecord& event)
{
    PutChar(out, ' ');
    PutDecimal(out, event.major);
    PutChar(out, '/');
    PutDecimal(out, event.minor);
}

void PutEventLine(FormatRun& run, const EventRecord& event, const PayloadVerdict& verdict)
{
    OutputSink& out = *run.out;
    switch (event.kind) {
    case RECORD_KIND_USER:
        PutLineStart(run, event, "user");
        PutCodes(out, event);
        PutText(out, " \"");
        PutEscapedText(out, event.payload, event.payloadSize);
        PutChar(out, '"');
        break;
    case RECORD_KIND_GENERATED:
        PutLineStart(run, event, "generated");
        // The counter is printed only when the pattern held, while the size is given either way: a
        // sound payload of 64 bytes with counter 7 reads "generated #7 (64 bytes)".
        if (verdict.sound) {
            PutText(out, " #");
            PutDecimal(out, verdict.value);
        }
        PutText(out, " (");
        PutDecimal(out, event.payloadSize);
        PutText(out, " bytes)");
        if (!verdict.sound) {
            PutText(out, " DAMAGED: the payload breaks the generator's pattern");
        }
        break;
    case RECORD_KIND_KERNEL:
        // The line end shared by all kinds below closes this line too.
        PutKernelEventLine(run, event);
        break;
    case RECORD_KIND_LOSS:
        PutLineStart(run, event, "loss");
        PutCodes(out, event);
        if (verdict.sound) {
            PutText(out, ": the source lost ");
            PutDecimal(out, verdict.value);
            PutText(out, " events");
        } else {
            // JudgePayload finds a loss payload unsound for one reason, being shorter than
            // LossPayload, so the text can name the cause.
            PutText(out, " DAMAGED: a payload of ");
            PutDecimal(out, event.payloadSize);
            PutText(out, " bytes is too short for the count");
        }
        break;
    default:
        // Returns instead of breaking, so that a kind without a layout does not leave an empty
        // line.
        return;
    }
    PutChar(out, '\n');
}

// "1 record" or "N records".
static void PutRecordCount(OutputSink& out, uint64_t count)
{
    PutDecimal(out, count);
    PutText(out, count == 1 ? " record" : " records");
}

void PutNoticeLine(FormatRun& run, const LossNotice& notice, uint64_t time,
                   const char* fileName, uint64_t fileOffset)
{
    OutputSink& out = *run.out;
    PutWallClock(out, run.timeText, time);
    PutText(out, " -- ");
    switch (notice.kind) {
    case NOTICE_OVERWRITTEN:
        PutRecordCount(out, notice.count);
        PutText(out, " lost: overwritten in the trace buffer before this copy");
        break;
    case NOTICE_BLOCK_LOST:
        // A count of 0 stands for an unknown number here, not for no loss.
        if (notice.count == 0) {
            PutText(out, "records lost (how many is not known)");
        } else {
            PutRecordCount(out, notice.count);
            PutText(out, " lost");
        }
        PutText(out, ": the system buffers wrapped before this block");
        break;
    case NOTICE_GAP:
        PutRecordCount(out, notice.count);
        PutText(out, " lost: sequence number");
        if (notice.count > 1) {
            PutText(out, "s ");
            PutDecimal(out, notice.firstMissing);
            PutText(out, " ... ");
            // The last missing number is included, hence the - 1: three records missing from 10 on
            // are 10 ... 12.
            PutDecimal(out, notice.firstMissing + notice.count - 1);
            PutText(out, " are missing");
        } else {
            PutChar(out, ' ');
            PutDecimal(out, notice.firstMissing);
            PutText(out, " is missing");
        }
        break;
    case NOTICE_RESTART:
        PutText(out, "sequence numbers ");
        // Only a return to exactly 0 is taken as a new trace buffer; any other number, say 57, is
        // reported as records out of order or repeated. The notice's count is not printed for a
        // restart.
        if (notice.resumedAt == 0) {
            PutText(out, "start again at 0: the trace buffer was defined anew");
        } else {
            PutText(out, "go back to ");
            PutDecimal(out, notice.resumedAt);
            PutText(out, ": records out of order or given twice");
        }
        break;
    }
    // Every notice ends here, so the cases above must leave the line open.
    PutText(out, " (");
    PutText(out, fileName);
    PutText(out, ", offset ");
    PutDecimal(out, fileOffset);
    PutText(out, ")\n");
}
