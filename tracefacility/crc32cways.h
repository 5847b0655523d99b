// The two ways Crc32c works, each on its own, so that tests check both on any processor.
#pragma once

#include <cstddef>
#include <cstdint>

// By the table, one byte at a time.
uint32_t Crc32cByTable(uint32_t crc, const void* data, size_t size);

// By the processor's crc32 instruction; false (result untouched) where there is none.
bool Crc32cByInstruction(uint32_t crc, const void* data, size_t size, uint32_t* result);
