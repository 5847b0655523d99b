/*
 * Computes a trace block's checksum and verifies a stored block against it, holding the recorded
 * last offset to the caller's size before summing up to it.
 */
#include "tracefacility/blockchecksum.h"

#include "kerneltrace/traceblock.h"
#include "tracefacility/facility.h"

#include <cstring>

uint32_t TraceBlockChecksum(const void* block, uint16_t lastOffset)
{
    return Crc32cWithoutField(block, static_cast<size_t>(lastOffset) + 1,
                              offsetof(TraceBlockHeader, checksum));
}

bool IsTraceBlockChecksumValid(const void* block, size_t size)
{
    if (size < TRACE_BLOCK_HEADER_SIZE) {
        return false;
    }
    TraceBlockHeader header;
    memcpy(&header, block, sizeof header);
    // An index, not a length: 99 means 100 bytes are summed, so it must stay below size and take
    // in the whole header.
    if (header.lastOffset < TRACE_BLOCK_HEADER_SIZE - 1 ||
        static_cast<size_t>(header.lastOffset) >= size) {
        return false;
    }
    return TraceBlockChecksum(block, header.lastOffset) == header.checksum;
}
