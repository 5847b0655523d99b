// CRC-32C against published check values, and continuation over pieces, by each way it is
// worked out (the table, and the processor's instruction where there is one).
#include "tracefile/checksum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The CRC by each way there is on this processor: the one Crc32c takes, the table, and the
// instruction in three streams and in one chain when present.
std::vector<uint32_t> CrcByEveryWay(uint32_t crc, const void* data, size_t size)
{
    std::vector<uint32_t> results = {Crc32c(crc, data, size), Crc32cByTable(crc, data, size)};
    uint32_t byInstruction = 0;
    if (Crc32cByInstruction(crc, data, size, &byInstruction)) {
        results.push_back(byInstruction);
    }
    uint32_t byOneChain = 0;
    if (Crc32cByOneChain(crc, data, size, &byOneChain)) {
        results.push_back(byOneChain);
    }
    return results;
}

// Bytes that look random, the same in every run.
std::vector<uint8_t> PseudoRandomBytes(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    uint32_t state = seed;
    for (uint8_t& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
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
    std::vector<uint8_t> bytes = PseudoRandomBytes(70000, 12345);
    for (size_t offset : {0u, 1u, 3u, 7u}) {
        for (size_t length : {0u, 1u, 7u, 8u, 9u, 63u, 64512u, 65001u}) {
            std::vector<uint32_t> results =
                CrcByEveryWay(0x5A5A5A5A, bytes.data() + offset, length);
            for (uint32_t crc : results) {
                EXPECT_EQ(crc, results[1]) << offset << "+" << length;
            }
        }
    }
}

// Every length from 0 to a few KB, at every offset within a word: the lengths at which the
// three streams start, end and leave their last bytes to the one chain are all among them.
TEST(Crc32c, EveryWayMatchesTheTableForEveryLengthUpToSeveralKilobytes)
{
    std::vector<uint8_t> bytes = PseudoRandomBytes(4200 + 8, 777);
    for (size_t offset = 0; offset < 8; offset++) {
        for (size_t length = 0; length <= 4200; length++) {
            uint32_t seed = static_cast<uint32_t>(length * 2654435761u);
            std::vector<uint32_t> results = CrcByEveryWay(seed, bytes.data() + offset, length);
            uint32_t byTable = results[1];
            for (size_t way = 0; way < results.size(); way++) {
                ASSERT_EQ(results[way], byTable) << offset << "+" << length << " way " << way;
            }
        }
    }
}

// Lengths around the long streams (three of 4096 bytes) and the short ones (three of 256)
// that follow them, up to the largest trace block and STDA copy and beyond.
TEST(Crc32c, EveryWayMatchesTheTableAroundTheStreamLengths)
{
    std::vector<uint8_t> bytes = PseudoRandomBytes(3 * 65536 + 8, 4242);
    std::vector<size_t> lengths;
    for (size_t longs = 1; longs <= 5; longs++) {
        for (size_t shorts = 0; shorts <= 3; shorts++) {
            size_t base = longs * 3 * 4096 + shorts * 3 * 256;
            for (size_t delta : {0u, 1u, 7u, 8u, 9u, 767u}) {
                lengths.push_back(base + delta);
            }
            lengths.push_back(base - 1);
        }
    }
    for (size_t length : {64488u, 64512u, 64523u, 64548u, 65536u, 3u * 65536u}) {
        lengths.push_back(length);
    }
    for (size_t offset : {0u, 3u, 5u, 8u}) {
        for (size_t length : lengths) {
            std::vector<uint32_t> results =
                CrcByEveryWay(0xFFFFFFFF, bytes.data() + offset, length);
            for (size_t way = 0; way < results.size(); way++) {
                EXPECT_EQ(results[way], results[1]) << offset << "+" << length << " way " << way;
            }
        }
    }
}

// A trace block's checksum is worked out in three pieces around its checksum field; the
// pieces may end anywhere within a stream.
TEST(Crc32c, ContinuingOverLongPiecesGivesTheCrcOfTheWhole)
{
    std::vector<uint8_t> bytes = PseudoRandomBytes(64512, 99);
    uint32_t whole = Crc32cByTable(0, bytes.data(), bytes.size());
    for (size_t split : {1u, 20u, 24u, 767u, 12287u, 12288u, 12289u, 40001u, 64511u}) {
        std::vector<uint32_t> firsts = CrcByEveryWay(0, bytes.data(), split);
        for (size_t way = 0; way < firsts.size(); way++) {
            std::vector<uint32_t> seconds =
                CrcByEveryWay(firsts[way], bytes.data() + split, bytes.size() - split);
            EXPECT_EQ(seconds[way], whole) << split << " way " << way;
        }
    }
}

} // namespace
