// The checksum that every trace block carries.
#pragma once

#include <cstdint>

// CRC-32C of block bytes 0 ... lastOffset, the checksum field (offset 20) counted as zero.
uint32_t TraceBlockChecksum(const void* block, uint16_t lastOffset);
