// CRC-32C against published check values, and continuation over pieces, by each way it is
// worked out (the table, and the processor's instruction where there is one).
#include "tracefile/checksum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The CRC by each way there is on this processor: the one Crc32c takes, the table, and the
// instruction when present.
std::vector<uint32_t> CrcByEveryWay(uint32_t crc, const void* data, size_t size)
{
    std::vector<uint32_t> results = {Crc32c(crc, data, size), Crc32cByTable(crc, data, size)};
    uint32_t byInstruction = 0;
    if (Crc32cByInstruction(crc, data, size, &byInstruction)) {
        results.push_back(byInstruction);
    }
    return results;
}

TEST(Crc32c, MatchesTheCheckValues)
{
    std::vector<uint8_t> zeros(32, 0x00);
    std::vector<uint8_t> ones(32, 0xFF);
    std::vector<uint8_t> ascending(32);
    std::vector<uint8_t> descending(32);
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
        for (uint32_t crc : CrcByEveryWay(0, c.bytes.data(), c.bytes.size())) {
            EXPECT_EQ(crc, c.crc) << c.name;
        }
    }
}

TEST(Crc32c, ContinuingOverPiecesGivesTheCrcOfTheWhole)
{
    std::string text = "The system trace buffer holds records back to back.";
    uint32_t whole = Crc32c(0, text.data(), text.size());
    for (size_t split = 0; split <= text.size(); split++) {
        std::vector<uint32_t> firsts = CrcByEveryWay(0, text.data(), split);
        for (size_t way = 0; way < firsts.size(); way++) {
            std::vector<uint32_t> seconds =
                CrcByEveryWay(firsts[way], text.data() + split, text.size() - split);
            EXPECT_EQ(seconds[way], whole) << split << " way " << way;
        }
    }
}

TEST(Crc32c, EveryWayGivesTheSameOverUnalignedPiecesOfAnyLength)
{
    std::vector<uint8_t> bytes(70000);
    uint32_t state = 12345;
    for (uint8_t& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    for (size_t offset : {0u, 1u, 3u, 7u}) {
        for (size_t length : {0u, 1u, 7u, 8u, 9u, 63u, 64512u, 65001u}) {
            std::vector<uint32_t> results = CrcByEveryWay(0x5A5A5A5A, bytes.data() + offset, length);
            for (uint32_t crc : results) {
                EXPECT_EQ(crc, results[1]) << offset << "+" << length;
            }
        }
    }
}

} // namespace
