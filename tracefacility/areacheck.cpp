/*
 * Decides whether the shared area can be read. The offsets have to pass first, because the walk
 * follows them without checking them again.
 */
#include "tracefacility/internal/areacheck.h"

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
    // The upper bound on `end` comes before the addition, which therefore cannot overflow.
    if (end < STDA_MIN_END || end >= STDA_MAX_SIZE || end + 1 != stdaSize) {
        return false;
    }
    if (nextWrite < start || nextWrite > end || (header.flags & ~STDA_FLAG_WRAPPED) != 0) {
        return false;
    }
    // Before a wrap the oldest record lies right behind the empty mark: with start 64 and a mark
    // of 5 bytes, at 69.
    if ((header.flags & STDA_FLAG_WRAPPED) == 0) {
        return wrapEnd == 0 && oldest == start + STDA_EMPTY_MARK_SIZE && nextWrite >= oldest;
    }
    if (wrapEnd == 0) {
        return oldest == start;
    }
    return nextWrite <= oldest && oldest < wrapEnd && wrapEnd <= end;
}

bool WalkTraceArea(const uint8_t* stda, const StdaHeader& header, RecordChain& chain)
{
    chain = RecordChain{};
    // After a wrap the older part, up to wrapEnd, is walked before the newer one from start. Both
    // add to the same chain, so a gap in the numbers across the wrap point shows as well.
    bool chained = header.wrapEnd != 0
                       ? WalkRecordChain(stda, header.oldestRecord, header.wrapEnd, chain) &&
                             WalkRecordChain(stda, header.start, header.nextWrite, chain)
                       : WalkRecordChain(stda, header.oldestRecord, header.nextWrite, chain);
    return chained && !chain.sequenceGap;
}
