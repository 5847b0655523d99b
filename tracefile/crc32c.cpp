// CRC-32C (Castagnoli): reflected polynomial 0x82F63B78, initial value and final xor all ones.
// The checksum of every trace block and STDA copy is taken as it is handed to the reader, at
// the full trace rate, so it has to run at memory speed. On x86-64 processors with SSE4.2 the
// crc32 instruction takes 8 bytes at a time; one chain of it waits for each result before the
// next (3 cycles), so long input is cut into three streams that run side by side, each from a
// register of its own, and their registers are joined by shifting them over the bytes of the
// streams behind them: a table lookup per register byte. Elsewhere one table lookup per byte.
// All tables are worked out by the compiler.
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

// Polynomials modulo the Castagnoli polynomial in the register's reflected order: bit 31 is
// the coefficient of x^0. The product of a and b.
constexpr uint32_t MultiplyModPolynomial(uint32_t a, uint32_t b)
{
    uint32_t product = 0;
    for (uint32_t bit = 0x80000000u; bit != 0; bit >>= 1) {
        if ((a & bit) != 0) {
            product ^= b;
        }
        b = (b & 1) != 0 ? (b >> 1) ^ CASTAGNOLI_REFLECTED : b >> 1;
    }
    return product;
}

// x^(8 * bytes): what a register is multiplied by as that many zero bytes pass through it.
constexpr uint32_t ZeroBytesFactor(size_t bytes)
{
    uint32_t factor = 0x80000000u; // x^0
    for (size_t i = 0; i < bytes; i++) {
        factor = crcTable.entries[factor & 0xFF] ^ (factor >> 8);
    }
    return factor;
}

// Shifts a register over a fixed number of zero bytes: the register is linear in its bits, so
// its four bytes are looked up apart and the results joined.
struct ShiftTable {
    uint32_t entries[4][256]; // [k][b]: the register holding byte b at byte k, shifted
};

constexpr ShiftTable MakeShiftTable(size_t bytes)
{
    ShiftTable table{};
    uint32_t factor = ZeroBytesFactor(bytes);
    for (int k = 0; k < 4; k++) {
        for (uint32_t byte = 0; byte < 256; byte++) {
            table.entries[k][byte] = MultiplyModPolynomial(byte << (8 * k), factor);
        }
    }
    return table;
}

// The two stream lengths: long ones for most of a trace block or an STDA copy, short ones for
// what is left, so that one chain handles fewer than 3 * SHORT_STREAM bytes at the end.
constexpr size_t LONG_STREAM = 4096;
constexpr size_t SHORT_STREAM = 256;
static_assert(LONG_STREAM % 8 == 0 && SHORT_STREAM % 8 == 0, "streams of whole words");

constexpr ShiftTable longShift = MakeShiftTable(LONG_STREAM);
constexpr ShiftTable shortShift = MakeShiftTable(SHORT_STREAM);

inline uint32_t Shift(const ShiftTable& table, uint32_t state)
{
    return table.entries[0][state & 0xFF] ^ table.entries[1][(state >> 8) & 0xFF] ^
           table.entries[2][(state >> 16) & 0xFF] ^ table.entries[3][state >> 24];
}

#if defined(__x86_64__)
inline uint64_t LoadWord(const uint8_t* bytes)
{
    uint64_t word;
    memcpy(&word, bytes, sizeof word);
    return word;
}

// One chain: 8 bytes at a time, then the last bytes one at a time.
__attribute__((target("sse4.2"))) uint32_t ChainCrc(uint32_t state, const uint8_t* bytes,
                                                    size_t size)
{
    uint64_t wide = state;
    for (; size >= sizeof(uint64_t); size -= sizeof(uint64_t), bytes += sizeof(uint64_t)) {
        wide = _mm_crc32_u64(wide, LoadWord(bytes));
    }
    uint32_t narrow = static_cast<uint32_t>(wide);
    for (; size > 0; size--, bytes++) {
        narrow = _mm_crc32_u8(narrow, *bytes);
    }
    return narrow;
}

// Runs `bytes` as three streams of `stream` bytes each and returns the register after all
// three: the first stream's register shifted over the second and joined with it, the result
// shifted over the third and joined with its register.
__attribute__((target("sse4.2"), always_inline)) inline uint32_t
ThreeStreamCrc(uint32_t state, const uint8_t* bytes, size_t stream, const ShiftTable& shift)
{
    uint64_t first = state;
    uint64_t second = 0;
    uint64_t third = 0;
    for (size_t i = 0; i < stream; i += sizeof(uint64_t)) {
        first = _mm_crc32_u64(first, LoadWord(bytes + i));
        second = _mm_crc32_u64(second, LoadWord(bytes + stream + i));
        third = _mm_crc32_u64(third, LoadWord(bytes + 2 * stream + i));
    }
    uint32_t joined = Shift(shift, static_cast<uint32_t>(first)) ^ static_cast<uint32_t>(second);
    return Shift(shift, joined) ^ static_cast<uint32_t>(third);
}

__attribute__((target("sse4.2"))) uint32_t InstructionCrc(uint32_t state, const uint8_t* bytes,
                                                          size_t size)
{
    for (; size >= 3 * LONG_STREAM; size -= 3 * LONG_STREAM, bytes += 3 * LONG_STREAM) {
        state = ThreeStreamCrc(state, bytes, LONG_STREAM, longShift);
    }
    for (; size >= 3 * SHORT_STREAM; size -= 3 * SHORT_STREAM, bytes += 3 * SHORT_STREAM) {
        state = ThreeStreamCrc(state, bytes, SHORT_STREAM, shortShift);
    }
    return ChainCrc(state, bytes, size);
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

bool Crc32cByOneChain(uint32_t crc, const void* data, size_t size, uint32_t* result)
{
#if defined(__x86_64__)
    if (HasCrcInstruction()) {
        *result = ~ChainCrc(~crc, static_cast<const uint8_t*>(data), size);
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
