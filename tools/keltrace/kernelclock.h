// The clock of keltrace's kernel events: the instance's trace clock, and how its times turn
// into the wall-clock times that records carry.
#pragma once

#include "tools/keltrace/kernelinstance.h"

#include <cstdint>

// How the instance's event times relate to the wall clock.
struct KernelClock {
    int64_t wallOffsetNs; // CLOCK_REALTIME - CLOCK_MONOTONIC, read once at the start
};

// Sets the instance's trace clock to CLOCK_MONOTONIC and reads the offset to the wall clock;
// 0, or KELTRACE_FAILED once its one line has been printed. It holds nothing to release: the
// trace clock goes with the instance.
int OpenKernelClock(KernelClock& clock, KernelInstance& instance);

// The wall-clock time, nanoseconds since 1970, of an event at `eventTime` on the trace clock.
uint64_t KernelWallTime(const KernelClock& clock, uint64_t eventTime);
