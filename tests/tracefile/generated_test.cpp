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

} // namespace
