// The facility's clocks: the time records carry, and the one flush periods are measured on.
#pragma once

#include <cstdint>
#include <ctime>

// Nanoseconds since 1970, UTC.
inline uint64_t RealTimeNanoseconds()
{
    struct timespec now;
    // CLOCK_REALTIME cannot fail with a valid address; 0 would mark an unknown time.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Nanoseconds on CLOCK_MONOTONIC, which is the same in every process of the machine and is
// not set back.
inline uint64_t MonotonicNanoseconds()
{
    struct timespec now;
    // Cannot fail for CLOCK_MONOTONIC with a valid address.
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}
