// Wall-clock text of record times: "2026-12-22 15:49:27.123456" in local time. Events come
// many to a second, so the text of the second is worked out once and kept.
#pragma once

#include <cstddef>
#include <cstdint>

struct OutputSink;

struct TimeTextCache {
    bool valid;     // text holds the second below
    int64_t second; // seconds since 1970 of the text
    char text[32];  // "YYYY-MM-DD HH:MM:SS" of that second, local time
    size_t length;  // bytes of text
};

// Appends the local date and time of `nanoseconds` since 1970 (UTC), to the microsecond.
void PutWallClock(OutputSink& sink, TimeTextCache& cache, uint64_t nanoseconds);

// Appends a duration in seconds with six decimals, for example "0.876545".
void PutSeconds(OutputSink& sink, uint64_t nanoseconds);
