// An STDA copy: its header's offsets, its checksum, and the parts its records lie in (from
// the oldest record to the wrap end, then from the start to the next-write offset, when
// records from before a wrap are left).
#include "tools/kelfmt/chunk.h"

#include "tracefile/checksum.h"
#include "tracefile/stda.h"

#include <cstring>

// The checks are ordered so that each can rely on those before it: the length before the header is
// copied, the offsets before parts are made of them, the parts before their records are walked.
// The flag given to SetFault is false up to the checksum and true for the header faults found once
// it has matched. A failure after the chunk's first fields are set leaves it half filled, so it
// may be used only when true is returned.
bool CheckStdaChunk(const uint8_t* bytes, uint32_t length, Chunk& chunk, ChunkFault& fault)
{
    if (length < STDA_HEADER_SIZE) {
        return SetFault(fault, 0, false, "an STDA copy of %u bytes is shorter than its header",
                        length);
    }
    StdaHeader header;
    memcpy(&header, bytes, sizeof header);
    // Copies of the packed fields, so that no reference to a misaligned field is made.
    uint16_t start = header.start;
    uint16_t end = header.end;
    uint16_t nextWrite = header.nextWrite;
    uint16_t oldestRecord = header.oldestRecord;
    uint16_t wrapEnd = header.wrapEnd;
    if (end < STDA_MIN_END || end >= STDA_MAX_SIZE) {
        return SetFault(fault, offsetof(StdaHeader, end), false,
                        "STDA end offset %u is outside %u ... %u", end, STDA_MIN_END,
                        STDA_MAX_SIZE - 1);
    }
    // Done before the version and the other offsets are looked at, so that a torn copy is reported
    // as torn and not as having a strange version.
    if (!IsStdaChecksumValid(bytes, length)) {
        return SetFault(fault, offsetof(StdaHeader, checksum), false,
                        "STDA copy checksum mismatch: torn or damaged; its records are skipped");
    }
    if (header.version != STDA_VERSION || header.headerSize != STDA_HEADER_SIZE ||
        start != STDA_HEADER_SIZE) {
        return SetFault(fault, offsetof(StdaHeader, version), true,
                        "STDA version %u, header size %u, start %u (expected 1, 64, 64)",
                        header.version, header.headerSize, start);
    }
    if (nextWrite < start || nextWrite > end) {
        return SetFault(fault, offsetof(StdaHeader, nextWrite), true,
                        "STDA next-write offset %u is outside %u ... %u", nextWrite, start, end);
    }
    // wrapEnd has no lower bound here because 0 means that there was no wrap. A nonzero value
    // below start is still refused further down: oldestRecord is at least start, so it lies behind
    // such a wrap end.
    if (oldestRecord < start || oldestRecord > end || wrapEnd > end) {
        return SetFault(fault, offsetof(StdaHeader, oldestRecord), true,
                        "STDA oldest-record offset %u or wrap end %u is outside %u ... %u",
                        oldestRecord, wrapEnd, start, end);
    }
    chunk.kind = CHUNK_STDA;
    chunk.bytes = bytes;
    chunk.length = length;
    if (wrapEnd != 0) {
        if (oldestRecord > wrapEnd) {
            return SetFault(fault, offsetof(StdaHeader, oldestRecord), true,
                            "STDA oldest record %u lies behind the wrap end %u", oldestRecord,
                            wrapEnd);
        }
        // The older part must come first to keep the records in order. With start 64, nextWrite
        // 200, oldestRecord 300 and wrapEnd 900, the parts are 300 to 900, then 64 to 200.
        chunk.parts[0] = RecordPart{oldestRecord, wrapEnd};
        chunk.parts[1] = RecordPart{start, nextWrite};
        chunk.partCount = 2;
    } else {
        if (oldestRecord > nextWrite) {
            return SetFault(fault, offsetof(StdaHeader, oldestRecord), true,
                            "STDA oldest record %u lies behind the next-write offset %u",
                            oldestRecord, nextWrite);
        }
        // An oldest record equal to nextWrite passes the check above and gives an empty part.
        chunk.parts[0] = RecordPart{oldestRecord, nextWrite};
        chunk.partCount = 1;
    }
    // Set to 0 outside the loop, as both parts count into it.
    chunk.recordCount = 0;
    for (int part = 0; part < chunk.partCount; part++) {
        if (!CheckRecordPart(bytes, chunk.parts[part], &chunk.recordCount, fault)) {
            return false;
        }
    }
    chunk.firstSequence = header.firstSequence;
    chunk.nextSequence = header.nextSequence;
    chunk.lostBefore = header.overwritten;
    chunk.markedLost = false;
    chunk.chunkTime = header.copyTime;
    return true;
}
