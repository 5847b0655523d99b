// The instance's events are stamped on CLOCK_MONOTONIC ("mono"), the clock that every CPU's ring
// buffer shares and that is never set back. The offset to the wall clock is kept from one clock
// record to the next unless it moved by more than a millisecond (the wall clock was set): read
// afresh each time, its jitter of some ten nanoseconds could put two events of one CPU out of
// order in wall-clock time.
#include "tools/keltrace/kernelclock.h"

#include "tracefile/record.h"

extern "C" {
#include <tracefs.h> // built with -fpermissive: see kernelinstance.cpp
}

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

constexpr int64_t CLOCK_STEP_NS = 1000000;

int64_t Nanoseconds(const struct timespec& time)
{
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// The monotonic clock now, and the wall clock's offset to it: both clocks cannot fail with
// valid addresses; the wall clock is read on both sides, so that the offset holds the middle.
int64_t ReadWallOffset(int64_t* monotonicNow)
{
    struct timespec before;
    struct timespec monotonic;
    struct timespec after;
    (void)clock_gettime(CLOCK_REALTIME, &before);
    (void)clock_gettime(CLOCK_MONOTONIC, &monotonic);
    (void)clock_gettime(CLOCK_REALTIME, &after);
    *monotonicNow = Nanoseconds(monotonic);
    return (Nanoseconds(before) + Nanoseconds(after)) / 2 - *monotonicNow;
}

} // namespace

int OpenKernelClock(KernelClock& clock, KernelInstance& instance)
{
    clock.wallOffsetNs = 0;
    if (tracefs_instance_file_write(instance.handle, "trace_clock", KERNEL_TRACE_CLOCK) < 0) {
        return ReportTracingFailure(strerror(errno));
    }
    int64_t monotonic = 0;
    clock.wallOffsetNs = ReadWallOffset(&monotonic);
    return 0;
}

void AppendKernelClockRecord(std::vector<uint8_t>& records, KernelClock& clock)
{
    int64_t monotonic = 0;
    int64_t offset = ReadWallOffset(&monotonic);
    int64_t step = offset - clock.wallOffsetNs;
    if (step > CLOCK_STEP_NS || step < -CLOCK_STEP_NS) {
        clock.wallOffsetNs = offset;
    }
    KernelClockPayload payload;
    memset(&payload, 0, sizeof payload);
    payload.traceTime = static_cast<uint64_t>(monotonic);
    payload.wallTime = static_cast<uint64_t>(monotonic + clock.wallOffsetNs);
    memcpy(payload.clockName, KERNEL_TRACE_CLOCK, sizeof KERNEL_TRACE_CLOCK);
    uint8_t* at = AppendKernelRecord(records, RECORD_KIND_KERNEL_CLOCK, 0, 0, sizeof payload);
    memcpy(at, &payload, sizeof payload);
}
