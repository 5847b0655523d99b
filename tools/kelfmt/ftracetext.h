// --ftrace: the kernel events of the inputs' pages in the kernel's own trace-file layout, as
// an instance's `trace` file prints them with its default options: the "# tracer: nop" header
// block (how many events follow, how many were written counting those the kernel missed, and
// the CPUs), then "TASK-PID [CPU] FLAGS TIMESTAMP: EVENT: fields" for each event, its flags
// column from common_flags and common_preempt_count, its time in the trace clock (rounded to
// the microsecond as the kernel rounds it), and the kernel's "CPU:N [LOST M EVENTS]" before
// the first event of a CPU after events the kernel missed there. Tools that read ftrace's text
// (Perfetto's importer among them) take it as they take the kernel's file. Nothing else has a
// place in that layout: user, generated and loss records, kernel events of the older records
// and pages that could not be read are left out and counted in the summary.
//
// The header's counts come before the events, so the run is made twice: once counting what
// the second shows, without printing anything.
#pragma once

#include <cstdint>
#include <vector>

struct FormatRun;
struct KernelEvent;
struct KernelFormat;
struct PendingKernelPage;

// A CPU's events missed before its next event is shown.
struct FtraceLoss {
    bool due;
    bool counted;  // the kernel stored how many
    uint64_t count;
};

struct FtraceText {
    bool counting;                 // the first run: count, print nothing
    uint64_t entries;              // of the first run: events the second one shows
    uint64_t missed;               // events the kernel missed: by its counters' loss records,
                                   // or by the marks of the pages shown when they say more
    uint32_t cpus;                 // the highest CPU with pages, plus one
    uint64_t shown;                // of the second run: events printed
    std::vector<FtraceLoss> losses; // by CPU
};

// The header block, before the first event of the second run.
void PutFtraceHeader(FormatRun& run);

// One event of a page, at its trace clock time, with the name and fields the lines show.
void PutFtraceEvent(FormatRun& run, const KernelEvent& kernel, const KernelFormat* format,
                    uint64_t traceTime, const uint8_t* data, uint32_t size);

// The kernel missed events on the page's CPU before the page.
void NoteFtraceLoss(FormatRun& run, const PendingKernelPage& page);

// The end of the events: losses no event followed, and the CPUs the pages came from.
void EndFtraceText(FormatRun& run);

// The summary's line: what was shown and what was left out.
void PutFtraceSummary(FormatRun& run);
