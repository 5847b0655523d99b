/*
 * Turns an STDA copy into the sequence numbers of its records. DecodeStda checks the header's
 * offsets against the size, lets WalkRecords follow the record sizes through one or two stretches,
 * and checks the checksum last. The counters are filled in before these checks and the sequences
 * during the walk, so both can hold values when sound is false.
 */
#include "tests/support/stdarecords.h"

#include "tracefile/checksum.h"
#include "tracefile/record.h"
#include "tracefile/recordchain.h"
#include "tracefile/stda.h"

#include <cstring>

// Adds the sequence numbers of the records from `from` up to `to`; false when the chain breaks.
static bool WalkRecords(const unsigned char* stda, size_t from, size_t to, DecodedStda& decoded)
{
    for (size_t at = from; at < to;) {
        uint16_t size;
        if (FitRecord(stda + at, to - at, &size) != RECORD_FITS) {
            return false;
        }
        uint64_t sequence;
        memcpy(&sequence, stda + at + offsetof(TraceRecordHeader, sequence), sizeof sequence);
        decoded.sequences.push_back(sequence);
        at += size;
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
    // end is the offset of the last byte, so the copy is end + 1 bytes long; wrapEnd is exclusive
    // and may equal that length.
    if (header.magic != STDA_MAGIC || header.end >= size || header.nextWrite > header.end ||
        header.start > header.nextWrite || header.oldestRecord > header.end ||
        header.wrapEnd > static_cast<size_t>(header.end) + 1) {
        return decoded;
    }
    bool chained;
    // After a wrap the older records lie up to wrapEnd and the newer ones from start to nextWrite;
    // walking in this order keeps the sequences oldest first.
    if (header.wrapEnd != 0) {
        chained = WalkRecords(stda, header.oldestRecord, header.wrapEnd, decoded) &&
                  WalkRecords(stda, header.start, header.nextWrite, decoded);
    } else {
        chained = WalkRecords(stda, header.oldestRecord, header.nextWrite, decoded);
    }
    decoded.sound = chained && IsStdaChecksumValid(stda, static_cast<size_t>(header.end) + 1);
    return decoded;
}
