// The payload of generated events: filled and checked from its bytes alone.
#include "tracefile/generated.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(FacilityGeneratedPayload, CarriesItsCounterAndAPatternThatShowsADamagedByte)
{
    const uint64_t counter = 0x1122334455667788ull;
    for (size_t size : {0, 1, 7, 8, 9, 255, 300, 8156}) {
        std::vector<uint8_t> payload(size);
        FillGeneratedPayload(counter, payload.data(), size);
        uint64_t found = 0;
        ASSERT_TRUE(IsGeneratedPayloadValid(payload.data(), size, &found)) << size;
        uint64_t expected = size >= 8 ? counter : counter & ((uint64_t{1} << (8 * size)) - 1);
        EXPECT_EQ(found, expected) << size;
        if (size > 8) {
            EXPECT_EQ(payload[8], static_cast<uint8_t>(counter + 8));
            payload[size - 1] ^= 0x40;
            EXPECT_FALSE(IsGeneratedPayloadValid(payload.data(), size, &found)) << size;
        }
    }
    // Each event's pattern is its own: the payload of one counter is no other's.
    std::vector<uint8_t> payload(16);
    FillGeneratedPayload(5, payload.data(), payload.size());
    payload[0] = 6;
    uint64_t found = 0;
    EXPECT_FALSE(IsGeneratedPayloadValid(payload.data(), payload.size(), &found));
}

// The payload is filled a word at a time; byte for byte it is the pattern as defined, for
// counters whose low byte carries over within a word and for any size and alignment.
TEST(FacilityGeneratedPayload, IsThePatternByteForByte)
{
    for (uint64_t counter : {uint64_t{0}, uint64_t{1}, uint64_t{0xF3}, uint64_t{0xF8},
                             uint64_t{0xFF}, uint64_t{0x1234567890ABCDEF},
                             ~uint64_t{0}}) {
        for (size_t size = 0; size <= 80; size++) {
            for (size_t misalign = 0; misalign < 3; misalign++) {
                std::vector<uint8_t> buffer(size + misalign + 1, 0xA5);
                FillGeneratedPayload(counter, buffer.data() + misalign, size);
                for (size_t k = 0; k < size; k++) {
                    uint8_t expected = k < 8 ? static_cast<uint8_t>(counter >> (8 * k))
                                             : static_cast<uint8_t>(counter + k);
                    ASSERT_EQ(buffer[misalign + k], expected)
                        << "counter " << counter << " size " << size << " byte " << k;
                }
                EXPECT_EQ(buffer[misalign + size], 0xA5) << "nothing written behind it";
                if (misalign > 0) {
                    EXPECT_EQ(buffer[misalign - 1], 0xA5) << "nor before it";
                }
            }
        }
    }
}

} // namespace
