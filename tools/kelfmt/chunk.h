// The pieces of a spool payload: STDA copies and trace blocks, each checked whole (offsets,
// checksum, record chain) before any of its records is handed out.
#pragma once

#include "tracefile/chunk.h"

#include <cstddef>
#include <cstdint>

enum ChunkKind {
    CHUNK_STDA,  // an STDA copy (asynchronous spooling)
    CHUNK_BLOCK, // a trace block (synchronous spooling)
};

// Records lie back to back from `from` up to `to` (chunk offsets).
struct RecordPart {
    uint32_t from;
    uint32_t to;
};

// A chunk found sound.
struct Chunk {
    ChunkKind kind;
    const uint8_t* bytes;    // its bytes, valid while it is being read
    uint64_t fileOffset;     // where it begins in its file
    uint32_t length;         // its bytes: the word at offset 10, plus 1
    RecordPart parts[2];     // its records, oldest first
    int partCount;           // parts in use
    uint32_t recordCount;    // records in all parts
    uint64_t firstSequence;  // STDA: first sequence written since the previous copy;
                             // block: sequence of its first record
    uint64_t nextSequence;   // STDA: the sequence number the next record gets
    uint64_t lostBefore;     // STDA: records overwritten before the copy; block: recordsLost
                             // when it is marked lost; else 0
    bool markedLost;         // block: its word at 34 says records were lost before it
    uint64_t chunkTime;      // STDA: copyTime; block: sealTime (nanoseconds since 1970)
    uint64_t firstTime;      // time of its first record (chunkTime when it has none)
};

// Why a chunk is not sound.
struct ChunkFault {
    uint32_t offset;     // chunk offset of the trouble
    bool lengthTrusted;  // the checksum held, so the next chunk begins behind this one
    char message[200];   // what is wrong, one line without the end of line
};

// Checks the chunk of `length` bytes (its word at 10, plus 1) at `bytes` and fills `chunk`
// (all but fileOffset); false with `fault` filled when it is not sound.
bool CheckChunk(const uint8_t* bytes, uint32_t length, Chunk& chunk, ChunkFault& fault);

bool CheckStdaChunk(const uint8_t* bytes, uint32_t length, Chunk& chunk, ChunkFault& fault);
bool CheckTraceBlock(const uint8_t* bytes, uint32_t length, Chunk& chunk, ChunkFault& fault);

// Checks the record chain of one part (tracefile/recordchain.h). Adds the records to *count;
// false with `fault` filled at the first record that breaks the chain.
bool CheckRecordPart(const uint8_t* bytes, RecordPart part, uint32_t* count, ChunkFault& fault);

// Sets fault to the message at chunk offset `offset`; returns false for the caller to return.
bool SetFault(ChunkFault& fault, uint32_t offset, bool lengthTrusted, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
