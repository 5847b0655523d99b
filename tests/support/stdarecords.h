// Reads the records out of an STDA copy, as a formatter would, for tests that account for
// every record written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct DecodedStda {
    bool sound;                      // offsets, record chain and checksum all hold
    uint32_t overwritten;            // records lost to wrapping before this copy
    uint64_t firstSequence;          // first sequence number written since the previous copy
    uint64_t nextSequence;           // sequence number the next record gets
    std::vector<uint64_t> sequences; // of the records in the copy, oldest first
};

DecodedStda DecodeStda(const unsigned char* stda, size_t size);
