#include "tracefacility/blockchecksum.h"

#include "kerneltrace/traceblock.h"
#include "tracefacility/facility.h"

#include <cstring>

uint32_t TraceBlockChecksum(const void* block, uint16_t lastOffset)
{
    static const uint8_t zeroField[sizeof(uint32_t)] = {0, 0, 0, 0};
    const uint8_t* bytes = static_cast<const uint8_t*>(block);
    constexpr size_t field = offsetof(TraceBlockHeader, checksum);
    uint32_t crc = Crc32c(0, bytes, field);
    crc = Crc32c(crc, zeroField, sizeof zeroField);
    return Crc32c(crc, bytes + field + sizeof zeroField,
                  static_cast<size_t>(lastOffset) + 1 - field - sizeof zeroField);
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
