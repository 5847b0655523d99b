// A trace block: a 64-byte header, then records back to back up to its last byte, with a
// CRC-32C of all its bytes (the checksum field counted as zero).
#include "tools/kelfmt/chunk.h"

#include "tracefile/checksum.h"
#include "tracefile/traceblock.h"

#include <cstring>

bool CheckTraceBlock(const uint8_t* bytes, uint32_t length, Chunk& chunk, ChunkFault& fault)
{
    if (length < TRACE_BLOCK_HEADER_SIZE) {
        return SetFault(fault, offsetof(TraceBlockHeader, lastOffset), false,
                        "a trace block of %u bytes is shorter than its header", length);
    }
    TraceBlockHeader header;
    memcpy(&header, bytes, sizeof header);
    // The length is the block's own last offset plus 1, so the checksum covers all of it.
    if (!IsTraceBlockChecksumValid(bytes, length)) {
        return SetFault(fault, offsetof(TraceBlockHeader, checksum), false,
                        "trace block checksum mismatch: torn or damaged; its records are "
                        "skipped");
    }
    uint16_t headerSize = header.headerSize;
    if (header.version != TRACE_BLOCK_VERSION || headerSize < TRACE_BLOCK_HEADER_SIZE ||
        headerSize > length) {
        return SetFault(fault, offsetof(TraceBlockHeader, version), true,
                        "trace block version %u, header size %u (expected 1, 64 ... %u)",
                        header.version, headerSize, length);
    }
    chunk.kind = CHUNK_BLOCK;
    chunk.bytes = bytes;
    chunk.length = length;
    chunk.parts[0] = RecordPart{headerSize, length};
    chunk.partCount = 1;
    chunk.recordCount = 0;
    if (!CheckRecordPart(bytes, chunk.parts[0], &chunk.recordCount, fault)) {
        return false;
    }
    uint32_t recordCount = header.recordCount;
    if (chunk.recordCount != recordCount) {
        return SetFault(fault, offsetof(TraceBlockHeader, recordCount), true,
                        "garbage records: the header counts %u records, the block holds %u",
                        recordCount, chunk.recordCount);
    }
    chunk.firstSequence = header.firstSequence;
    chunk.nextSequence = header.firstSequence + recordCount;
    chunk.markedLost = header.lostMark == TRACE_BLOCK_LOST;
    chunk.lostBefore = chunk.markedLost ? header.recordsLost : 0;
    chunk.chunkTime = header.sealTime;
    return true;
}
