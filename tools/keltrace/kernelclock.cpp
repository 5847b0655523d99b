// The instance's events are stamped on CLOCK_MONOTONIC ("mono"), the clock that every CPU's ring
// buffer shares and that is never set back; one offset, read at the start, turns its times into
// wall-clock times.
#include "tools/keltrace/kernelclock.h"

extern "C" {
#include <tracefs.h> // built with -fpermissive: see kernelinstance.cpp
}

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

constexpr char TRACE_CLOCK_MONOTONIC[] = "mono";

} // namespace

int OpenKernelClock(KernelClock& clock, KernelInstance& instance)
{
    clock.wallOffsetNs = 0;
    if (tracefs_instance_file_write(instance.handle, "trace_clock", TRACE_CLOCK_MONOTONIC) < 0) {
        return ReportTracingFailure(strerror(errno));
    }
    struct timespec wall;
    struct timespec monotonic;
    // Both clocks cannot fail with valid addresses; read back to back for one offset.
    (void)clock_gettime(CLOCK_REALTIME, &wall);
    (void)clock_gettime(CLOCK_MONOTONIC, &monotonic);
    clock.wallOffsetNs = (static_cast<int64_t>(wall.tv_sec) - monotonic.tv_sec) * 1000000000 +
                         (wall.tv_nsec - monotonic.tv_nsec);
    return 0;
}

uint64_t KernelWallTime(const KernelClock& clock, uint64_t eventTime)
{
    return eventTime + static_cast<uint64_t>(clock.wallOffsetNs);
}
