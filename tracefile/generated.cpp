#include "tracefile/generated.h"

#include <bit>
#include <cstring>

namespace {

constexpr uint64_t EVERY_BYTE = 0x0101010101010101ull;
constexpr uint64_t LOW_BITS = 0x7F7F7F7F7F7F7F7Full;
constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;

// Adds the bytes of two words one by one, each modulo 256, with no carry between them.
constexpr uint64_t AddBytes(uint64_t a, uint64_t b)
{
    return ((a & LOW_BITS) + (b & LOW_BITS)) ^ ((a ^ b) & HIGH_BITS);
}

// The word whose bytes, lowest address first, are `word` from its least significant byte on.
uint64_t InMemoryOrder(uint64_t word)
{
    if constexpr (std::endian::native == std::endian::big) {
        return __builtin_bswap64(word);
    }
    return word;
}

} // namespace

void FillGeneratedPayload(uint64_t counter, uint8_t* payload, size_t size)
{
    if (size == 0) {
        return; // an empty payload may have no address at all
    }
    uint64_t counterBytes = InMemoryOrder(counter);
    memcpy(payload, &counterBytes, size < GENERATED_COUNTER_SIZE ? size : GENERATED_COUNTER_SIZE);
    // From byte 8 on the bytes count up by one from (counter + 8) mod 256, so eight of them at a
    // time: each word is the one before with 8 added to every byte.
    size_t k = GENERATED_COUNTER_SIZE;
    uint64_t word = AddBytes(static_cast<uint8_t>(counter + k) * EVERY_BYTE, 0x0706050403020100ull);
    for (; k + sizeof word <= size; k += sizeof word) {
        uint64_t bytes = InMemoryOrder(word);
        memcpy(payload + k, &bytes, sizeof bytes);
        word = AddBytes(word, 8 * EVERY_BYTE);
    }
    for (; k < size; k++) {
        payload[k] = static_cast<uint8_t>(counter + k);
    }
}

bool IsGeneratedPayloadValid(const uint8_t* payload, size_t size, uint64_t* counter)
{
    uint64_t value = 0;
    for (size_t k = 0; k < size && k < GENERATED_COUNTER_SIZE; k++) {
        value |= static_cast<uint64_t>(payload[k]) << (8 * k);
    }
    for (size_t k = GENERATED_COUNTER_SIZE; k < size; k++) {
        if (payload[k] != static_cast<uint8_t>(value + k)) {
            return false;
        }
    }
    *counter = value;
    return true;
}
