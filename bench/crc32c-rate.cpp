// The checksum's speed beside the memory's: GB/s of Crc32c over one trace block of 64512 bytes
// (in the cache, as the block is just after its delivery), against memcpy of the same block
// into another buffer, and against the crc32 instruction in one chain (how the checksum was
// worked out before it ran in three streams). Medians of 15 rounds of 20000 blocks each.
// bench/sync-spool builds and runs it:
//   crc32c-rate
#include "tracefile/checksum.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr size_t BLOCK_SIZE = 64512;
constexpr int ROUNDS = 15;
constexpr int BLOCKS_PER_ROUND = 20000;

double Seconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// GB/s of one round, by what `kind` names.
double RoundRate(int kind, std::vector<unsigned char>& block, std::vector<unsigned char>& copy,
                 volatile uint32_t& sink)
{
    double start = Seconds();
    for (int i = 0; i < BLOCKS_PER_ROUND; i++) {
        uint32_t crc = 0;
        if (kind == 0) {
            crc = Crc32c(0, block.data(), block.size());
        } else if (kind == 1) {
            memcpy(copy.data(), block.data(), block.size());
            crc = copy[static_cast<size_t>(i) % BLOCK_SIZE];
        } else if (!Crc32cByOneChain(0, block.data(), block.size(), &crc)) {
            return 0;
        }
        sink = sink ^ crc;
        block[static_cast<size_t>(i) % BLOCK_SIZE] ^= static_cast<unsigned char>(crc);
    }
    double elapsed = Seconds() - start;
    return static_cast<double>(BLOCK_SIZE) * BLOCKS_PER_ROUND / elapsed / 1e9;
}

} // namespace

int main()
{
    std::vector<unsigned char> block(BLOCK_SIZE);
    std::vector<unsigned char> copy(BLOCK_SIZE);
    for (size_t i = 0; i < block.size(); i++) {
        block[i] = static_cast<unsigned char>(i * 131u + 7u);
    }
    volatile uint32_t sink = 0;
    // The three are measured in turn within each round, so that each sees the machine alike.
    std::vector<double> rates[3];
    for (int round = 0; round < ROUNDS; round++) {
        for (int kind = 0; kind < 3; kind++) {
            rates[kind].push_back(RoundRate(kind, block, copy, sink));
        }
    }
    double medians[3];
    for (int kind = 0; kind < 3; kind++) {
        std::sort(rates[kind].begin(), rates[kind].end());
        medians[kind] = rates[kind][ROUNDS / 2];
    }
    printf("%.1f %.1f %.1f\n", medians[0], medians[1], medians[2]);
    return 0;
}
