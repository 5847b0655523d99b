// CRC-32C (Castagnoli): reflected polynomial 0x82F63B78, initial value and final xor all ones,
// one table lookup per byte. The table is worked out by the compiler.
#include "tracefacility/facility.h"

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

} // namespace

uint32_t Crc32c(uint32_t crc, const void* data, size_t size)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint32_t state = ~crc;
    for (size_t i = 0; i < size; i++) {
        state = crcTable.entries[(state ^ bytes[i]) & 0xFF] ^ (state >> 8);
    }
    return ~state;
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
