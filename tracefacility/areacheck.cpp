#include "tracefacility/areacheck.h"

#include "tracefacility/record.h"

#include <cstring>

bool AreStdaOffsetsValid(const StdaHeader& header, uint32_t stdaSize)
{
    if (header.magic != STDA_MAGIC || header.version != STDA_VERSION ||
        header.headerSize != STDA_HEADER_SIZE || header.start != header.headerSize) {
        return false;
    }
    uint32_t start = header.start;
    uint32_t end = header.end;
    uint32_t nextWrite = header.nextWrite;
    uint32_t oldest = header.oldestRecord;
    uint32_t wrapEnd = header.wrapEnd;
    if (end < STDA_MIN_END || end >= STDA_MAX_SIZE || end + 1 != stdaSize) {
        return false;
    }
    if (nextWrite < start || nextWrite > end || (header.flags & ~STDA_FLAG_WRAPPED) != 0) {
        return false;
    }
    if ((header.flags & STDA_FLAG_WRAPPED) == 0) {
        return wrapEnd == 0 && oldest == start + STDA_EMPTY_MARK_SIZE && nextWrite >= oldest;
    }
    if (wrapEnd == 0) {
        return oldest == start;
    }
    return nextWrite <= oldest && oldest < wrapEnd && wrapEnd <= end;
}

bool WalkRecords(const uint8_t* bytes, uint32_t from, uint32_t to, bool consecutive,
                 RecordWalk& walk)
{
    uint32_t at = from;
    while (at < to) {
        if (to - at < TRACE_RECORD_HEADER_SIZE) {
            return false;
        }
        TraceRecordHeader record;
        memcpy(&record, bytes + at, sizeof record);
        if (record.size < TRACE_RECORD_HEADER_SIZE || record.size > TRACE_RECORD_MAX_SIZE ||
            record.size > to - at) {
            return false;
        }
        if (walk.records > 0 && (consecutive ? record.sequence != walk.lastSequence + 1
                                             : record.sequence <= walk.lastSequence)) {
            return false;
        }
        if (walk.records == 0) {
            walk.firstSequence = record.sequence;
        }
        walk.lastSequence = record.sequence;
        walk.records++;
        at += record.size;
    }
    return true;
}

bool WalkTraceArea(const uint8_t* stda, const StdaHeader& header, RecordWalk& walk)
{
    walk = RecordWalk{0, 0, 0};
    if (header.wrapEnd != 0) {
        return WalkRecords(stda, header.oldestRecord, header.wrapEnd, true, walk) &&
               WalkRecords(stda, header.start, header.nextWrite, true, walk);
    }
    return WalkRecords(stda, header.oldestRecord, header.nextWrite, true, walk);
}
