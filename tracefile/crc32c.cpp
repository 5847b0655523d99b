// CRC-32C (Castagnoli): reflected polynomial 0x82F63B78, initial value and final xor all ones.
// On x86-64 processors with SSE4.2 the crc32 instruction takes 8 bytes at a time (the checksum
// of every trace block and STDA copy is taken as it is handed to the reader, at the full trace
// rate); elsewhere one table lookup per byte, the table worked out by the compiler.
#include "tracefile/checksum.h"

#include <cstring>
#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

constexpr uint32_t CASTAGNOLI_REFLECTED = 0x82F63B78;

struct CrcTable {
    uint32_t entries[256]; // entry b: the CRC register after shifting out byte b
};

constexpr CrcTable MakeCrcTable()
{
    CrcTable table{};
    for (uint32_t byte = 0; byte < 256; byte++) {
        uint32_t crc = byte;
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 1) != 0 ? (crc >> 1) ^ CASTAGNOLI_REFLECTED : crc >> 1;
        }
        table.entries[byte] = crc;
    }
    return table;
}

constexpr CrcTable crcTable = MakeCrcTable();

uint32_t TableCrc(uint32_t state, const uint8_t* bytes, size_t size)
{
    for (size_t i = 0; i < size; i++) {
        state = crcTable.entries[(state ^ bytes[i]) & 0xFF] ^ (state >> 8);
    }
    return state;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t InstructionCrc(uint32_t state, const uint8_t* bytes,
                                                          size_t size)
{
    uint64_t wide = state;
    for (; size >= sizeof(uint64_t); size -= sizeof(uint64_t), bytes += sizeof(uint64_t)) {
        uint64_t word;
        memcpy(&word, bytes, sizeof word);
        wide = _mm_crc32_u64(wide, word);
    }
    uint32_t narrow = static_cast<uint32_t>(wide);
    for (; size > 0; size--, bytes++) {
        narrow = _mm_crc32_u8(narrow, *bytes);
    }
    return narrow;
}

bool HasCrcInstruction()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2");
}
#endif

} // namespace

uint32_t Crc32cByTable(uint32_t crc, const void* data, size_t size)
{
    return ~TableCrc(~crc, static_cast<const uint8_t*>(data), size);
}

bool Crc32cByInstruction(uint32_t crc, const void* data, size_t size, uint32_t* result)
{
#if defined(__x86_64__)
    if (HasCrcInstruction()) {
        *result = ~InstructionCrc(~crc, static_cast<const uint8_t*>(data), size);
        return true;
    }
#endif
    (void)crc;
    (void)data;
    (void)size;
    (void)result;
    return false;
}

uint32_t Crc32c(uint32_t crc, const void* data, size_t size)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
    static const bool hasCrcInstruction = HasCrcInstruction();
    if (hasCrcInstruction) {
        return ~InstructionCrc(~crc, bytes, size);
    }
#endif
    return ~TableCrc(~crc, bytes, size);
}

uint32_t Crc32cWithoutField(const void* data, size_t size, size_t fieldOffset)
{
    static const uint8_t zeroField[sizeof(uint32_t)] = {0, 0, 0, 0};
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint32_t crc = Crc32c(0, bytes, fieldOffset);
    crc = Crc32c(crc, zeroField, sizeof zeroField);
    size_t behind = fieldOffset + sizeof zeroField;
    return Crc32c(crc, bytes + behind, size - behind);
}
