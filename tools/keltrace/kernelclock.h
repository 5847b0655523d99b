// The clock of keltrace's kernel events: the instance's trace clock, and how its times turn
// into wall-clock times, which the trace carries beside the pages (the kernel clock record).
#pragma once

#include "tools/keltrace/kernelbatch.h"
#include "tools/keltrace/kernelinstance.h"

#include <cstdint>
#include <vector>

// The trace clock: the instance's events are stamped on CLOCK_MONOTONIC ("mono").
constexpr char KERNEL_TRACE_CLOCK[] = "mono";

// How the instance's event times relate to the wall clock.
struct KernelClock {
    int64_t wallOffsetNs; // CLOCK_REALTIME - CLOCK_MONOTONIC
};

// Sets the instance's trace clock and reads the offset to the wall clock; 0, or KELTRACE_FAILED
// once its one line has been printed. It holds nothing to release: the trace clock goes with
// the instance.
int OpenKernelClock(KernelClock& clock, KernelInstance& instance);

// Appends a clock record to `records`: the trace clock now and the wall clock by the offset,
// which is read again and taken when the wall clock was set since.
void AppendKernelClockRecord(std::vector<uint8_t>& records, KernelClock& clock);
