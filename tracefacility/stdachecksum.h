// The checksum that every STDA copy carries.
#pragma once

#include <cstdint>

// CRC-32C of STDA bytes 0 ... end, the checksum field (offset 24) counted as zero.
uint32_t StdaChecksum(const void* stda, uint16_t end);
