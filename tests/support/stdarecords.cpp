#include "tests/support/stdarecords.h"

#include "kerneltrace/stda.h"
#include "tracefacility/facility.h"
#include "tracefacility/record.h"

#include <cstring>

// Adds the records from `from` up to `to`; false when the chain breaks.
static bool WalkRecords(const unsigned char* stda, size_t from, size_t to, DecodedStda& decoded)
{
    size_t at = from;
    while (at < to) {
        if (to - at < TRACE_RECORD_HEADER_SIZE) {
            return false;
        }
        TraceRecordHeader record;
        memcpy(&record, stda + at, sizeof record);
        if (record.size < TRACE_RECORD_HEADER_SIZE || record.size > to - at) {
            return false;
        }
        uint64_t sequence = record.sequence; // a copy: the packed field may be misaligned
        decoded.sequences.push_back(sequence);
        at += record.size;
    }
    return true;
}

DecodedStda DecodeStda(const unsigned char* stda, size_t size)
{
    DecodedStda decoded = {false, 0, 0, 0, {}};
    if (size < STDA_HEADER_SIZE) {
        return decoded;
    }
    StdaHeader header;
    memcpy(&header, stda, sizeof header);
    decoded.overwritten = header.overwritten;
    decoded.firstSequence = header.firstSequence;
    decoded.nextSequence = header.nextSequence;
    if (header.magic != STDA_MAGIC || header.end >= size || header.nextWrite > header.end ||
        header.start > header.nextWrite || header.oldestRecord > header.end ||
        header.wrapEnd > static_cast<size_t>(header.end) + 1) {
        return decoded;
    }
    bool chained;
    if (header.wrapEnd != 0) {
        chained = WalkRecords(stda, header.oldestRecord, header.wrapEnd, decoded) &&
                  WalkRecords(stda, header.start, header.nextWrite, decoded);
    } else {
        chained = WalkRecords(stda, header.oldestRecord, header.nextWrite, decoded);
    }
    decoded.sound = chained && IsStdaChecksumValid(stda, static_cast<size_t>(header.end) + 1);
    return decoded;
}
