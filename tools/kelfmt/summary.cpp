/*
 * Writes the closing counts of a run from its totals to the error sink. PutSummary puts the lines
 * that are always there, adds others only when their count is above zero, and leaves kernel pages,
 * trace data and ftrace to their own functions. PutStatistics follows at the end when the stats
 * option is set. The totals are only read here, so they must be final before the call;
 * FormatInputs fills in begun and beginsAt just before it.
 */
#include "tools/kelfmt/summary.h"

#include "tools/kelfmt/ftracetext.h"
#include "tools/kelfmt/kernelpages.h"
#include "tools/kelfmt/timetext.h"
#include "tools/kelfmt/tracedatrun.h"
#include "tracefile/record.h"

// The label brings its own colon and blank, so that indented and nested lines can use this too.
static void PutCountLine(OutputSink& err, const char* label, uint64_t count)
{
    PutText(err, label);
    PutDecimal(err, count);
    PutChar(err, '\n');
}

// Where the trace begins. The records numbered before it are no loss of these files: the ring
// re-used the spool files that held them, or they were written before spooling began.
static void PutBeginning(OutputSink& err, uint64_t beginsAt)
{
    PutText(err, "trace begins at record ");
    PutDecimal(err, beginsAt);
    // Records are numbered from 0, so the number of the first one is also the count of those
    // before it: beginning at record 1 means that one earlier record, number 0, is not here.
    if (beginsAt == 0) {
        PutText(err, ": the first since the buffer was defined\n");
        return;
    }
    PutText(err, ": ");
    PutDecimal(err, beginsAt);
    PutText(err, beginsAt == 1 ? " earlier record is" : " earlier records are");
    PutText(err, " not in these files (the ring re-used their spool files, or they were "
                 "written before spooling began)\n");
}

// --stats: events shown per name, user events also per event code.
static void PutStatistics(FormatRun& run)
{
    OutputSink& err = *run.err;
    const RunTotals& totals = run.totals;
    PutText(err, "events shown per name:\n");
    // The order of the table is the order of the lines; index picks the slot of shownByKind.
    static const struct {
        int index;
        const char* label;
    } kinds[] = {{RECORD_KIND_USER, "  user: "},
                 {RECORD_KIND_GENERATED, "  generated: "},
                 {RECORD_KIND_KERNEL, "  kernel: "},
                 {RECORD_KIND_LOSS, "  loss: "}};
    for (const auto& kind : kinds) {
        PutCountLine(err, kind.label, totals.shownByKind[kind.index]);
        if (kind.index == RECORD_KIND_USER) {
            for (const auto& code : totals.userCodes) {
                PutText(err, "    user ");
                // ShowEvent packs the key as major << 16 | minor. Major 3 and minor 7 give 196615,
                // which the shift and the mask take apart into 3/7 again.
                PutDecimal(err, code.first >> 16);
                PutChar(err, '/');
                PutDecimal(err, code.first & 0xFFFF);
                PutCountLine(err, ": ", code.second);
            }
        }
    }
}

void PutSummary(FormatRun& run)
{
    OutputSink& err = *run.err;
    const RunTotals& totals = run.totals;
    // Written out first, so that the summary stands after the events when both streams go to the
    // same place.
    FlushOutput(*run.out);
    PutText(err, "summary:\n");
    PutText(err, "files: ");
    PutDecimal(err, totals.files);
    PutText(err, " (");
    PutDecimal(err, totals.unusedFiles);
    PutText(err, " unused, ");
    PutDecimal(err, totals.badFiles);
    PutText(err, " rejected)\n");
    PutText(err, "chunks: ");
    PutDecimal(err, totals.chunks);
    PutText(err, " sound, ");
    PutDecimal(err, totals.damagedChunks);
    PutText(err, " damaged and skipped\n");
    PutText(err, "events shown: ");
    PutDecimal(err, totals.eventsShown);
    PutText(err, " of ");
    PutDecimal(err, totals.eventsRead);
    PutText(err, " read\n");
    // Losses reported by the sources are kept out of this sum and get their own line. A lost block
    // whose count is not known adds 0, so the true loss can be higher than the number shown.
    uint64_t lost = totals.lostOverwritten + totals.lostInBlocks + totals.lostInGaps;
    PutText(err, "events lost: ");
    PutDecimal(err, lost);
    PutText(err, " (");
    PutDecimal(err, totals.lostOverwritten);
    PutText(err, " overwritten, ");
    PutDecimal(err, totals.lostInBlocks);
    PutText(err, " before lost blocks, ");
    PutDecimal(err, totals.lostInGaps);
    PutText(err, " in sequence gaps)\n");
    PutCountLine(err, "events lost by their sources: ", totals.lostBySources);
    // Without this test, a run that met no record would claim to begin at record 0, the value
    // beginsAt starts with.
    if (totals.begun) {
        PutBeginning(err, totals.beginsAt);
    }
    if (totals.restarts > 0) {
        PutCountLine(err, "sequence restarts: ", totals.restarts);
    }
    if (totals.unknownKinds > 0) {
        PutCountLine(err, "records of unknown kinds skipped: ", totals.unknownKinds);
    }
    if (totals.kernelFormats > 0) {
        PutText(err, "kernel event formats: ");
        PutDecimal(err, totals.kernelFormats);
        if (run.kernelFormats.badFormats > 0) {
            PutText(err, " (");
            PutDecimal(err, run.kernelFormats.badFormats);
            PutText(err, " not understood)");
        }
        PutChar(err, '\n');
    }
    PutKernelPageSummary(run);
    PutTraceDatSummary(run);
    PutFtraceSummary(run);
    if (totals.damagedPayloads > 0) {
        PutCountLine(err, "damaged payloads: ", totals.damagedPayloads);
    }
    PutText(err, "time span: ");
    if (totals.anyShown) {
        PutWallClock(err, run.timeText, totals.firstShown);
        PutText(err, " ... ");
        PutWallClock(err, run.timeText, totals.lastShown);
        PutText(err, " (");
        // ShowEvent keeps the smallest and the largest time shown, not the first and last to
        // arrive, so the unsigned difference cannot wrap. A single event gives a span of 0.
        PutSeconds(err, totals.lastShown - totals.firstShown);
        PutText(err, " s)\n");
    } else {
        PutText(err, "no events shown\n");
    }
    if (run.options->stats) {
        PutStatistics(run);
    }
    // FormatInputs looks at the sink's failed flag after this call, so the text has to be written
    // by now for a failed write to show in the exit status.
    FlushOutput(err);
}
