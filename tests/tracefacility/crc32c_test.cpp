// CRC-32C against published check values, and continuation over pieces.
#include "tracefacility/facility.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each input goes through in one call that starts from a CRC of 0. The row without bytes fixes the
// value for empty input: a length of 0 hands the start value 0 back.
TEST(Crc32c, MatchesTheCheckValues)
{
    std::vector<uint8_t> zeros(32, 0x00);
    std::vector<uint8_t> ones(32, 0xFF);
    std::vector<uint8_t> ascending(32);
    std::vector<uint8_t> descending(32);
    // Both arrays hold the same 32 values in opposite order, 0 to 31 and 31 to 0, so their
    // differing checksums show that byte order counts.
    for (uint8_t i = 0; i < 32; i++) {
        ascending[i] = i;
        descending[i] = static_cast<uint8_t>(31 - i);
    }
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t crc;
    } cases[] = {
        {"123456789", std::vector<uint8_t>{'1', '2', '3', '4', '5', '6', '7', '8', '9'},
         0xE3069283},
        {"nothing", std::vector<uint8_t>(), 0x00000000},
        {"32 zeros", zeros, 0x8A9136AA},
        {"32 ones", ones, 0x62A8AB43},
        {"0 ... 31", ascending, 0x46DD794E},
        {"31 ... 0", descending, 0x113FDB5C},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Crc32c(0, c.bytes.data(), c.bytes.size()), c.crc) << c.name;
    }
}

TEST(Crc32c, ContinuingOverPiecesGivesTheCrcOfTheWhole)
{
    std::string text = "The system trace buffer holds records back to back.";
    uint32_t whole = Crc32c(0, text.data(), text.size());
    // The split runs from 0 up to and including the length, so an empty first piece and an empty
    // last piece are covered too.
    for (size_t split = 0; split <= text.size(); split++) {
        uint32_t first = Crc32c(0, text.data(), split);
        EXPECT_EQ(Crc32c(first, text.data() + split, text.size() - split), whole) << split;
    }
}

} // namespace
