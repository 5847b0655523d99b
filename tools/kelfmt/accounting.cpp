#include "tools/kelfmt/accounting.h"

// Compares the sequence number where the stream goes on with the one expected.
static int CheckResumption(SequenceState& state, uint64_t resumedAt, uint64_t alreadyCounted,
                           LossNotice* notice)
{
    if (!state.known) {
        return 0;
    }
    if (resumedAt < state.nextExpected) {
        *notice = LossNotice{NOTICE_RESTART, 0, 0, resumedAt};
        return 1;
    }
    uint64_t missing = resumedAt - state.nextExpected;
    if (missing > alreadyCounted) {
        *notice = LossNotice{NOTICE_GAP, missing - alreadyCounted,
                             state.nextExpected + alreadyCounted, resumedAt};
        return 1;
    }
    return 0;
}

// The first chunk or record of the stream: the records numbered before `first` are not in it.
static void NoteBeginning(SequenceState& state, uint64_t first)
{
    if (!state.known) {
        state.beginsAt = first;
    }
}

int AccountChunkStart(SequenceState& state, const Chunk& chunk, LossNotice* notices)
{
    int count = 0;
    if (chunk.kind == CHUNK_STDA) {
        // Those overwritten before the first copy are counted as lost, not as before it.
        NoteBeginning(state, chunk.firstSequence);
        // firstSequence is the first record written since the previous copy; the records
        // overwritten are the oldest of those.
        count += CheckResumption(state, chunk.firstSequence, 0, &notices[count]);
        if (chunk.lostBefore > 0) {
            notices[count++] = LossNotice{NOTICE_OVERWRITTEN, chunk.lostBefore,
                                          chunk.firstSequence,
                                          chunk.firstSequence + chunk.lostBefore};
        }
        state.nextExpected = chunk.firstSequence + chunk.lostBefore;
    } else {
        // The records lost lie between the previous block and this one's first record; those
        // of a first block are counted as lost, not as before it. A count larger than the
        // sequence number itself is bad data and leaves nothing before.
        uint64_t lostBefore = chunk.markedLost ? chunk.lostBefore : 0;
        NoteBeginning(state, chunk.firstSequence > lostBefore ? chunk.firstSequence - lostBefore
                                                              : 0);
        if (chunk.markedLost) {
            notices[count++] = LossNotice{NOTICE_BLOCK_LOST, chunk.lostBefore,
                                          chunk.firstSequence - chunk.lostBefore,
                                          chunk.firstSequence};
        }
        count += CheckResumption(state, chunk.firstSequence, chunk.lostBefore, &notices[count]);
        state.nextExpected = chunk.firstSequence;
    }
    state.known = true;
    return count;
}

int AccountRecord(SequenceState& state, uint64_t sequence, LossNotice* notices)
{
    int count = 0;
    NoteBeginning(state, sequence);
    if (state.known && sequence != state.nextExpected) {
        count = CheckResumption(state, sequence, 0, notices);
    }
    state.known = true;
    state.nextExpected = sequence + 1;
    return count;
}
