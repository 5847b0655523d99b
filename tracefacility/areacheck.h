// Checks on the shared STDA, which nothing trusts: its offsets, and the chain of its records.
#pragma once

#include "kerneltrace/stda.h"

#include <cstdint>

// True when the header describes an area of an STDA of `stdaSize` bytes whose records can be
// read and written without leaving it:
//   magic and version known; headerSize 64 = start; end = stdaSize - 1, 100 <= end < 64548;
//   start <= next-write <= end;
//   not wrapped: oldestRecord = start + 5 <= next-write, wrapEnd 0;
//   wrapped, older records left: next-write <= oldestRecord < wrapEnd <= end;
//   wrapped, none left: oldestRecord = start, wrapEnd 0.
bool AreStdaOffsetsValid(const StdaHeader& header, uint32_t stdaSize);

// What a walk over records lying back to back found (in an area or a trace block).
struct RecordWalk {
    uint32_t records;       // whole records found
    uint64_t firstSequence; // sequence number of the oldest, when records > 0
    uint64_t lastSequence;  // sequence number of the newest, when records > 0
};

// Walks the records of an area with valid offsets, oldest first. False when a record does not
// fill its place exactly or the sequence numbers do not count up by one.
bool WalkTraceArea(const uint8_t* stda, const StdaHeader& header, RecordWalk& walk);

// Adds the records that lie back to back in `bytes` from `from` to `to` to the walk. False when
// a record does not fill its place, or the sequence numbers do not count up by one
// (`consecutive`) or do not increase (otherwise).
bool WalkRecords(const uint8_t* bytes, uint32_t from, uint32_t to, bool consecutive,
                 RecordWalk& walk);
