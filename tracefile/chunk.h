// A chunk: an STDA copy or a trace block, as they lie back to back behind a spool file's
// header (copies in asynchronous spooling, blocks in synchronous spooling). Each tells its own
// length by its 16-bit word at offset 10, the offset of its last byte, so that a payload can be
// walked chunk by chunk; which kind a chunk is, its magic says.
#pragma once

#include "tracefile/stda.h"
#include "tracefile/traceblock.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr size_t CHUNK_LAST_OFFSET_WORD = offsetof(StdaHeader, end);
// Bytes a reader needs before it can tell what a chunk is: both headers are this long.
constexpr size_t CHUNK_HEADER_SIZE = STDA_HEADER_SIZE;

static_assert(offsetof(TraceBlockHeader, lastOffset) == CHUNK_LAST_OFFSET_WORD,
              "a trace block tells its length where an STDA copy does");
static_assert(TRACE_BLOCK_HEADER_SIZE == CHUNK_HEADER_SIZE, "the two headers are as long");
static_assert(offsetof(StdaHeader, magic) == 0 && offsetof(TraceBlockHeader, magic) == 0,
              "the magic comes first in both");

// The length of the chunk at `chunk` (at least CHUNK_HEADER_SIZE bytes there): its word at
// offset 10, plus 1.
inline uint32_t ChunkLength(const uint8_t* chunk)
{
    uint16_t lastOffset;
    memcpy(&lastOffset, chunk + CHUNK_LAST_OFFSET_WORD, sizeof lastOffset);
    return static_cast<uint32_t>(lastOffset) + 1;
}

// The magic at the start of `chunk` (4 bytes there): STDA_MAGIC, TRACE_BLOCK_MAGIC or neither.
inline uint32_t ChunkMagic(const uint8_t* chunk)
{
    uint32_t magic;
    memcpy(&magic, chunk, sizeof magic);
    return magic;
}
