/*
 * Turns nanosecond counts into text on an output sink, dropping rather than rounding what lies
 * below a microsecond. PutWallClock keeps its state in the caller's cache, which must start with
 * valid false; PutSeconds keeps none.
 */
#include "tools/kelfmt/timetext.h"

#include "tools/kelfmt/outputsink.h"

#include <cstdio>
#include <ctime>

constexpr uint64_t NANOSECONDS_PER_SECOND = 1000000000;
constexpr uint64_t NANOSECONDS_PER_MICROSECOND = 1000;

// Works out the text of one second; false when the C library cannot break it down.
static bool FillSecondText(TimeTextCache& cache, int64_t second)
{
    time_t seconds = static_cast<time_t>(second);
    struct tm local;
    if (localtime_r(&seconds, &local) == nullptr) {
        return false;
    }
    int length = snprintf(cache.text, sizeof cache.text, "%04d-%02d-%02d %02d:%02d:%02d",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec);
    // snprintf returns the length it wanted, so 32 for this 32-byte buffer already means a cut
    // text.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof cache.text) {
        return false;
    }
    cache.length = static_cast<size_t>(length);
    cache.second = second;
    cache.valid = true;
    return true;
}

void PutWallClock(OutputSink& sink, TimeTextCache& cache, uint64_t nanoseconds)
{
    int64_t second = static_cast<int64_t>(nanoseconds / NANOSECONDS_PER_SECOND);
    // Evaluated left to right: 1500000123 leaves 500000123, which gives 500000 microseconds.
    uint64_t microseconds = nanoseconds % NANOSECONDS_PER_SECOND / NANOSECONDS_PER_MICROSECOND;
    if (!cache.valid || cache.second != second) {
        // A failed fill may have overwritten text while second still names the old one, so the
        // cache is dropped, or that second would later match the wrong text.
        if (!FillSecondText(cache, second)) {
            // Still one readable token: the raw seconds since 1970.
            cache.valid = false;
            PutChar(sink, '@');
            PutDecimal(sink, static_cast<uint64_t>(second));
            PutChar(sink, '.');
            PutZeroPadded(sink, microseconds, 6);
            return;
        }
    }
    PutBytes(sink, cache.text, cache.length);
    PutChar(sink, '.');
    PutZeroPadded(sink, microseconds, 6);
}

void PutSeconds(OutputSink& sink, uint64_t nanoseconds)
{
    PutDecimal(sink, nanoseconds / NANOSECONDS_PER_SECOND);
    PutChar(sink, '.');
    // Padding keeps the decimal places: 2000042000 gives 2, then 42 as 000042.
    PutZeroPadded(sink, nanoseconds % NANOSECONDS_PER_SECOND / NANOSECONDS_PER_MICROSECOND, 6);
}
