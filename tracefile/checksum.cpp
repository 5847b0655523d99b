// The checksums of the two chunks: an STDA copy covers its bytes 0 ... end, a trace block its
// bytes 0 ... lastOffset, each with its own checksum field counted as zero.
#include "tracefile/checksum.h"

#include "tracefile/stda.h"
#include "tracefile/traceblock.h"

#include <cstring>

uint32_t StdaChecksum(const void* stda, uint16_t end)
{
    return Crc32cWithoutField(stda, static_cast<size_t>(end) + 1,
                              offsetof(StdaHeader, checksum));
}

uint32_t TraceBlockChecksum(const void* block, uint16_t lastOffset)
{
    return Crc32cWithoutField(block, static_cast<size_t>(lastOffset) + 1,
                              offsetof(TraceBlockHeader, checksum));
}

bool IsStdaChecksumValid(const void* copy, size_t copySize)
{
    if (copySize < STDA_HEADER_SIZE) {
        return false;
    }
    StdaHeader header;
    memcpy(&header, copy, sizeof header);
    if (header.end < STDA_HEADER_SIZE || static_cast<size_t>(header.end) >= copySize) {
        return false;
    }
    return StdaChecksum(copy, header.end) == header.checksum;
}

bool IsTraceBlockChecksumValid(const void* block, size_t size)
{
    if (size < TRACE_BLOCK_HEADER_SIZE) {
        return false;
    }
    TraceBlockHeader header;
    memcpy(&header, block, sizeof header);
    if (header.lastOffset < TRACE_BLOCK_HEADER_SIZE - 1 ||
        static_cast<size_t>(header.lastOffset) >= size) {
        return false;
    }
    return TraceBlockChecksum(block, header.lastOffset) == header.checksum;
}
