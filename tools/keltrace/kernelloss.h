// The events each CPU's ring buffer lost, from the kernel's own counters (per_cpu/cpuN/stats:
// "overrun", overwritten before they were read; "commit overrun", lost to nested writes that
// filled a page; "dropped events", refused when the buffer was full): the exact count, which
// the pages' own marks say where but, on full pages, not how many.
#pragma once

#include "tools/keltrace/kernelinstance.h"
#include "tools/keltrace/kernelreader.h"
#include "tools/keltrace/kernelstream.h"

#include <cstdint>
#include <vector>

// Each CPU's counters are read at most this often while the run goes on.
constexpr uint64_t KERNEL_LOSS_READ_NS = 100000000;

// What was lost so far.
struct KernelLosses {
    std::vector<uint64_t> lostSeen; // by reader: its CPU's lost events counted so far
    std::vector<int> statsFds;      // by reader: its CPU's stats file, -1 until it is open
    uint64_t readAt;                // monotonic nanoseconds of the last look
    uint64_t eventsLost;            // all CPUs together
};

// Starts the count for the readers.
void OpenKernelLosses(KernelLosses& losses, const KernelReaders& readers);

// Closes the stats files; before the instance is removed, which an open file of it keeps.
void CloseKernelLosses(KernelLosses& losses);

// Writes a loss record for each CPU that lost events since the last look; looks at most every
// KERNEL_LOSS_READ_NS, unless `now`.
void WriteKernelLosses(KernelLosses& losses, const KernelReaders& readers,
                       const KernelInstance& instance, KernelStream& stream,
                       FacilityAttachment& attachment, bool now);
