// Checks on the shared STDA, which nothing trusts: its offsets, and the chain of its records.
#pragma once

#include "tracefile/recordchain.h"
#include "tracefile/stda.h"

#include <cstdint>

// True when the header describes an area of an STDA of `stdaSize` bytes whose records can be
// read and written without leaving it:
//   magic and version known; headerSize 64 = start; end = stdaSize - 1, 100 <= end < 64548;
//   start <= next-write <= end;
//   not wrapped: oldestRecord = start + 5 <= next-write, wrapEnd 0;
//   wrapped, older records left: next-write <= oldestRecord < wrapEnd <= end;
//   wrapped, none left: oldestRecord = start, wrapEnd 0.
bool AreStdaOffsetsValid(const StdaHeader& header, uint32_t stdaSize);

// Walks the records of an area with valid offsets, oldest first, into `chain`. False when a
// record does not fill its place exactly or the sequence numbers do not count up by one.
bool WalkTraceArea(const uint8_t* stda, const StdaHeader& header, RecordChain& chain);
