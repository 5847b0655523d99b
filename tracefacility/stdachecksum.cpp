/*
 * Computes the CRC-32C of an STDA and checks a copy against the sum in its header, after testing
 * that the copy holds all the bytes summed.
 */
#include "tracefacility/stdachecksum.h"

#include "kerneltrace/stda.h"
#include "tracefacility/facility.h"

#include <cstring>

uint32_t StdaChecksum(const void* stda, uint16_t end)
{
    return Crc32cWithoutField(stda, static_cast<size_t>(end) + 1,
                              offsetof(StdaHeader, checksum));
}

bool IsStdaChecksumValid(const void* copy, size_t copySize)
{
    if (copySize < STDA_HEADER_SIZE) {
        return false;
    }
    StdaHeader header;
    memcpy(&header, copy, sizeof header);
    // `end` is inclusive: a copy of 4096 bytes allows 4095 at most.
    if (header.end < STDA_HEADER_SIZE || static_cast<size_t>(header.end) >= copySize) {
        return false;
    }
    return StdaChecksum(copy, header.end) == header.checksum;
}
