// The CRC-32C that every STDA copy and every trace block carries of itself, and the checks of
// it. The facility sets it as it hands a copy or a block over; a reader checks it before it
// believes anything the chunk holds beyond its length.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32C (Castagnoli) of `size` bytes, continuing from `crc` (0 to start).
uint32_t Crc32c(uint32_t crc, const void* data, size_t size);

// The ways Crc32c works, each on its own, so that tests check them all on any processor: by
// the table, one byte at a time; by the processor's crc32 instruction, in three streams side
// by side (as Crc32c takes it); and by that instruction in one chain (what the streams leave
// at the end). The last two return false (result untouched) where there is no instruction.
uint32_t Crc32cByTable(uint32_t crc, const void* data, size_t size);
bool Crc32cByInstruction(uint32_t crc, const void* data, size_t size, uint32_t* result);
bool Crc32cByOneChain(uint32_t crc, const void* data, size_t size, uint32_t* result);

// CRC-32C of `size` bytes with the 4-byte checksum field at `fieldOffset` counted as zero: the
// checksum that STDA copies and trace blocks carry of themselves.
uint32_t Crc32cWithoutField(const void* data, size_t size, size_t fieldOffset);

// CRC-32C of STDA bytes 0 ... end, the checksum field (offset 24) counted as zero.
uint32_t StdaChecksum(const void* stda, uint16_t end);

// CRC-32C of block bytes 0 ... lastOffset, the checksum field (offset 20) counted as zero.
uint32_t TraceBlockChecksum(const void* block, uint16_t lastOffset);

// True when an STDA copy of `copySize` bytes carries the checksum of its bytes 0 ... end.
bool IsStdaChecksumValid(const void* copy, size_t copySize);

// True when a trace block of `size` bytes available carries the checksum of its bytes
// 0 ... lastOffset.
bool IsTraceBlockChecksumValid(const void* block, size_t size);
