// Accounting for every record: the sequence numbers of the merged stream are followed, and
// each loss is turned into a notice where it shows: records overwritten before an STDA copy,
// records lost before a trace block, and sequence numbers that are simply missing. Where the
// stream begins is kept apart: the records numbered before its first one were never in the
// files read (the ring re-used their files, or they were written before spooling began).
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
    bool known;            // nextExpected and beginsAt hold
    uint64_t nextExpected; // sequence number the next record should have
    uint64_t beginsAt;     // sequence number the stream begins with: the records numbered
                           // 0 ... beginsAt - 1 are not in it and are no loss it counts
};

constexpr int MAX_NOTICES_PER_ITEM = 2;

// A sound chunk begins; fills up to MAX_NOTICES_PER_ITEM notices and returns how many.
int AccountChunkStart(SequenceState& state, const Chunk& chunk, LossNotice* notices);

// A record follows; fills at most one notice and returns how many.
int AccountRecord(SequenceState& state, uint64_t sequence, LossNotice* notices);
