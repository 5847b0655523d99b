/*
 * Steps through back-to-back records by their own size fields, judging each size before advancing
 * by it. The running state lives in the caller's RecordChain, so sequence checks carry over from
 * one part to the next when both are walked with the same chain.
 */
#include "tracefile/recordchain.h"

#include "tracefile/record.h"

#include <cstring>

RecordFit FitRecord(const uint8_t* record, size_t left, uint16_t* size)
{
    *size = 0;
    if (left < TRACE_RECORD_HEADER_SIZE) {
        return RECORD_HEADER_CUT;
    }
    memcpy(size, record + offsetof(TraceRecordHeader, size), sizeof *size);
    if (*size < TRACE_RECORD_HEADER_SIZE || *size > TRACE_RECORD_MAX_SIZE) {
        return RECORD_SIZE_BAD;
    }
    if (*size > left) {
        return RECORD_RUNS_PAST;
    }
    return RECORD_FITS;
}

bool WalkRecordChain(const uint8_t* bytes, uint32_t from, uint32_t to, RecordChain& chain)
{
    // A size of at least 36 keeps the loop moving, and one no larger than to - at keeps `at` from
    // passing `to`. An empty part returns true and leaves the chain as it was.
    for (uint32_t at = from; at < to;) {
        uint16_t size;
        RecordFit fit = FitRecord(bytes + at, to - at, &size);
        if (fit != RECORD_FITS) {
            chain.brokenAt = at;
            chain.fault = fit;
            chain.faultSize = size;
            return false;
        }
        uint64_t sequence;
        memcpy(&sequence, bytes + at + offsetof(TraceRecordHeader, sequence), sizeof sequence);
        if (chain.records == 0) {
            chain.firstSequence = sequence;
        } else {
            // 7 then 9 sets only the gap; 7 then 7 sets both.
            chain.sequenceGap = chain.sequenceGap || sequence != chain.lastSequence + 1;
            chain.sequenceFall = chain.sequenceFall || sequence <= chain.lastSequence;
        }
        chain.lastSequence = sequence;
        chain.records++;
        at += size;
    }
    return true;
}
