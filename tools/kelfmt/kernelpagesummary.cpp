// The summary's lines of kernel pages: what was read and refused, and the kernel's own losses
// per CPU, from the pages' marks, beside those the ring buffer's counters gave (loss records of
// the kernel's ring buffer) as a cross-check.
#include "tools/kelfmt/kernelpages.h"

#include "tools/kelfmt/formatrun.h"
#include "tools/kelfmt/outputsink.h"

namespace {

void PutCount(OutputSink& err, uint64_t count, const char* text)
{
    PutDecimal(err, count);
    PutText(err, text);
}

// Whether the pages' marks and the counters tell the same. Pages that say only that events
// were lost give a lower bound.
bool Disagree(const KernelCpuLoss& loss, bool pagesRead)
{
    if (!pagesRead) {
        return false;
    }
    return loss.uncountedPages > 0 ? loss.counted < loss.marked : loss.counted != loss.marked;
}

} // namespace

void PutKernelPageSummary(FormatRun& run)
{
    OutputSink& err = *run.err;
    const KernelPageCounts& counts = run.kernelPages.counts;
    bool pagesRead = counts.pages + counts.damagedPages + counts.unreadPages > 0;
    if (pagesRead) {
        PutText(err, "kernel pages: ");
        PutCount(err, counts.pages, " read (");
        PutCount(err, counts.events, " events), ");
        PutCount(err, counts.damagedPages, " damaged, ");
        PutCount(err, counts.unreadPages, " without a page format in the input\n");
    }
    uint64_t refused = counts.pageFormatsRefused + counts.clocksRefused + counts.namesRefused +
                       counts.readMarksRefused;
    if (refused > 0) {
        PutCount(err, refused, " kernel page descriptions not understood (");
        PutCount(err, counts.pageFormatsRefused, " page formats, ");
        PutCount(err, counts.clocksRefused, " clocks, ");
        PutCount(err, counts.namesRefused, " names, ");
        PutCount(err, counts.readMarksRefused, " read marks)\n");
    }
    if (counts.withoutClock > 0) {
        PutCount(err, counts.withoutClock,
                 " kernel events shown in the trace clock: no clock record in the input\n");
    }
    if (counts.outOfOrder > 0) {
        PutCount(err, counts.outOfOrder,
                 " kernel events came after a later one was shown (a read mark or the window "
                 "of held pages let it out first)\n");
    }
    if (counts.losses.empty()) {
        return;
    }
    // Without any loss record of the counters there is nothing to hold the marks against.
    bool counters = counts.counterRecords > 0;
    PutText(err, !pagesRead ? "kernel events lost per cpu (by the ring buffer's counters):\n"
                 : counters ? "kernel events lost per cpu (by the pages' marks; by the ring "
                              "buffer's counters):\n"
                            : "kernel events lost per cpu (by the pages' marks; the input has "
                              "no loss records of the ring buffer's counters):\n");
    for (const auto& entry : counts.losses) {
        const KernelCpuLoss& loss = entry.second;
        PutText(err, "  cpu ");
        PutDecimal(err, entry.first);
        PutText(err, ": ");
        if (pagesRead) {
            if (loss.uncountedPages > 0) {
                PutText(err, "at least ");
            }
            PutDecimal(err, loss.marked);
            if (loss.uncountedPages > 0) {
                PutText(err, " (");
                PutDecimal(err, loss.uncountedPages);
                PutText(err, loss.uncountedPages == 1 ? " page" : " pages");
                PutText(err, " with losses the kernel did not count)");
            }
        }
        if (pagesRead && counters) {
            PutText(err, "; ");
        }
        if (!pagesRead || counters) {
            PutDecimal(err, loss.counted);
        }
        if (counters && Disagree(loss, pagesRead)) {
            PutText(err, " -- they disagree");
        }
        PutChar(err, '\n');
    }
}
