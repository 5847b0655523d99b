#include "tracefacility/stdachecksum.h"

#include "kerneltrace/stda.h"
#include "tracefacility/facility.h"

#include <cstring>

uint32_t StdaChecksum(const void* stda, uint16_t end)
{
    static const uint8_t zeroField[sizeof(uint32_t)] = {0, 0, 0, 0};
    const uint8_t* bytes = static_cast<const uint8_t*>(stda);
    constexpr size_t field = offsetof(StdaHeader, checksum);
    uint32_t crc = Crc32c(0, bytes, field);
    crc = Crc32c(crc, zeroField, sizeof zeroField);
    return Crc32c(crc, bytes + field + sizeof zeroField,
                  static_cast<size_t>(end) + 1 - field - sizeof zeroField);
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
