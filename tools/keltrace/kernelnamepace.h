// How often keltrace kernel reads the kernel's name tables again. saved_cmdlines keeps the
// names of the processes it met last, as many as it has lines, so a process's line stays
// there at least as long as that many new processes take to come: a process that the tables
// did not name when its page was written is looked up within a quarter of that time (at most
// every KERNEL_NAMES_RENEW_NS, at least every KERNEL_NAMES_REFRESH_NS). saved_tgids changes
// only where a pid is given to a new process, so it is read again only when the kernel has
// given out pids since.
#pragma once

#include <cstddef>
#include <cstdint>

// The pids the kernel gave out, as last looked at.
struct KernelNamePace {
    bool known;              // the kernel says which pid it gave out last (/proc/loadavg)
    uint32_t lastPid;        // that pid, at the last look
    uint32_t pidMax;         // pids wrap around after this
    uint64_t lookedAt;       // monotonic nanoseconds of the last look
    bool pidsSinceGroups;    // pids were given out since saved_tgids was last read
};

// The first look, as the tables are read at the start.
void OpenKernelNamePace(KernelNamePace& pace, uint64_t now);

// Looks at the pids given out since the last look and says how long to wait before the
// next look at missed processes, for a saved_cmdlines of `tableLines` lines.
uint64_t NextKernelNamesLook(KernelNamePace& pace, size_t tableLines, uint64_t now);

// The gap for `tableLines` lines when `newPids` were given out in `elapsedNs`.
uint64_t KernelNamesGap(size_t tableLines, uint64_t newPids, uint64_t elapsedNs);

// Whether saved_tgids is to be read with the next refresh; the answer is taken (a later one
// says whether pids came since).
bool TakeKernelThreadGroupsDue(KernelNamePace& pace);

// The last pid that /proc/loadavg says the kernel gave out; false when it cannot be read.
bool ReadLastPid(uint32_t* pid);
