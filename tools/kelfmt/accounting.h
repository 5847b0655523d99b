// Accounting for every record: the sequence numbers of the merged stream are followed, and
// each loss is turned into a notice where it shows: records overwritten before an STDA copy,
// records lost before a trace block, and sequence numbers that are simply missing.
#pragma once

#include "tools/kelfmt/chunk.h"

#include <cstdint>

enum NoticeKind {
    NOTICE_OVERWRITTEN,  // an STDA copy: records overwritten in the area before it was made
    NOTICE_BLOCK_LOST,   // a trace block marked lost: the system buffers wrapped before it
    NOTICE_GAP,          // sequence numbers missing beyond what a header accounts for
    NOTICE_RESTART,      // the sequence numbers start again (the buffer was defined anew)
};

struct LossNotice {
    NoticeKind kind;
    uint64_t count;        // records lost (0 for a restart; 0 for a block whose count is 0)
    uint64_t firstMissing; // NOTICE_GAP: the first missing sequence number
    uint64_t resumedAt;    // the sequence number reading goes on with
};

// Where the stream stands.
struct SequenceState {
    bool known;            // nextExpected holds
    uint64_t nextExpected; // sequence number the next record should have
};

constexpr int MAX_NOTICES_PER_ITEM = 2;

// A sound chunk begins; fills up to MAX_NOTICES_PER_ITEM notices and returns how many.
int AccountChunkStart(SequenceState& state, const Chunk& chunk, LossNotice* notices);

// A record follows; fills at most one notice and returns how many.
int AccountRecord(SequenceState& state, uint64_t sequence, LossNotice* notices);
