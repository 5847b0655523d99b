// The facility's clock: nanoseconds since 1970, UTC.
#pragma once

#include <cstdint>
#include <ctime>

inline uint64_t RealTimeNanoseconds()
{
    struct timespec now;
    // CLOCK_REALTIME cannot fail with a valid address; 0 would mark an unknown time.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}
