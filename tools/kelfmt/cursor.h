// Reading one input forward: its chunks one after the other, each checked whole, then its
// records oldest first. What it hands out next is its head item.
#pragma once

#include "tools/kelfmt/chunk.h"
#include "tools/kelfmt/event.h"
#include "tools/kelfmt/formatrun.h"
#include "tools/kelfmt/inputfile.h"
#include "tools/kelfmt/inputheader.h"

#include <cstdint>

enum StreamItemKind {
    ITEM_EVENT,       // a record
    ITEM_CHUNK_START, // a sound chunk begins: its accounting (first sequence, losses)
};

struct StreamItem {
    StreamItemKind kind;
    uint64_t time;      // when: the record's time; for a chunk start that of its first record
    uint64_t sequence;  // for equal times: the record's sequence number
    EventRecord event;  // ITEM_EVENT
    const Chunk* chunk; // ITEM_CHUNK_START: the chunk, valid until the cursor moves on
};

struct FileCursor {
    InputFile* input;
    uint32_t fileIndex;   // position on the command line, for the order of equal keys
    InputPayload payload; // where its chunks lie
    uint64_t nextChunkAt; // file offset of the next chunk to look at
    Chunk chunk;          // the chunk whose records are being handed out
    bool inChunk;         // chunk is being read
    int part;             // its part in progress
    uint32_t at;          // chunk offset of the next record in that part
    bool done;            // nothing more comes: head is not valid
    StreamItem head;      // what comes next
};

// Checks the input's header and moves to the first item; false when nothing at all comes
// (the header was bad or the file unused, both reported).
bool StartCursor(FileCursor& cursor, InputFile& input, uint32_t fileIndex, FormatRun& run);

// Moves to the next item; false (and done) when there is none. Bad chunks are reported
// here, and skipped with --keep-going.
bool AdvanceCursor(FileCursor& cursor, FormatRun& run);
