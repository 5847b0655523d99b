// The ring of trace blocks as writers and the reader change it. Every call is made with the
// buffer's lock held, on an attached buffer. The shared state is read once into a RingState,
// checked, worked on, and stored back, so that nothing another process stores in the meantime
// can move a write outside the ring.
#pragma once

#include "tracefacility/facility.h"
#include "tracefile/record.h"
#include "tracefile/traceblock.h"

#include <cstdint>

// When a write happens: the record's time stamp and the clock the flush period runs on.
struct WriteTimes {
    uint64_t realTime;  // nanoseconds since 1970, UTC
    uint64_t monotonic; // nanoseconds, CLOCK_MONOTONIC
};

// The moving part of the ring, as read from shared memory.
struct RingState {
    uint32_t fillingBlock;         // index of the block being filled
    uint32_t fillingBytes;         // its bytes in use, header included
    uint32_t fillingRecords;       // its records
    uint32_t firstCompleteBlock;   // the oldest complete block
    uint32_t completeBlocks;       // complete blocks waiting for the reader
    uint64_t fillingFirstSequence; // sequence number of the filling block's first record
    uint64_t fillingSince;         // CLOCK_MONOTONIC time of its first record
};

// Reads the ring's state; false when it breaks the ring's bounds.
bool ReadRingState(const FacilityAttachment& attachment, RingState& state);

// Reads the ring's state; a broken one is first emptied (RepairBlockRing).
void ReadOrRepairRingState(FacilityAttachment& attachment, RingState& state);

// Empties a broken ring; every record it held is counted as lost.
void RepairBlockRing(FacilityAttachment& attachment);

// Completes the filling block with `flags` (TRACE_BLOCK_FLAG_*) and starts the next one. When
// every other block is complete and undelivered, the oldest of them is dropped, its records
// counted as lost, to make room; when the next one is the block the reader copies, the reader's
// claim on it is dropped.
void SealFillingBlock(FacilityAttachment& attachment, RingState& state, uint16_t flags);

// Gives up the reader's claim on the block it copies (none: nothing happens): the block's
// records, and the loss its delivery was to report, are counted as lost and reported with the
// next block delivered.
void DropBlockClaim(FacilityAttachment& attachment);

// True when the header of a block in the ring carries the mark of one that a writer of an
// earlier round may have written into (reservation.h).
bool IsBlockTainted(const TraceBlockHeader& header);

// The records of the claimed block, never more than a block can hold; 0 without a claim.
uint32_t ClaimedRecords(const FacilityAttachment& attachment);

// Drops the oldest complete block; its records are counted as lost.
void DropOldestBlock(FacilityAttachment& attachment, RingState& state);

// The records a complete block's header claims, never more than a block can hold.
uint32_t RecordsClaimed(const TraceBlockHeader& header, uint32_t blockSize);

// Puts a numbered and stamped record into the filling block, completing that block first when
// its flush period has passed or the record does not fit. Returns what it did for the reader's
// wake (BLOCK_WRITE_* of readerwake.h): a block completed, or the filling block given its
// first record (its flush period starts).
uint32_t PlaceRecordInBlock(FacilityAttachment& attachment, RingState& state,
                            const TraceRecordHeader& record, const void* payload, uint64_t now);

// What writes into the blocks leave for the writer to do once it has let go of the lock.
struct BlockWriteNeeds {
    bool wakeReader;          // the reader waits for what they did
    bool lookAtReader;        // they completed or began a block: time to ask if the reader lives
    uint32_t readerTid;       // the reader recorded then
    uint64_t readerStartTime; // and its start time
};

// A writer's record into the filling block: numbered here and stamped with now.realTime; adds
// to `needs` what the writer must do after the lock (ClearReaderIfGone, WakeSynchronousReader).
void AppendRecordToBlock(FacilityAttachment& attachment, TraceRecordHeader& record,
                         const void* payload, const WriteTimes& now, BlockWriteNeeds& needs);

// For a reader that has just registered: moves the records that the area gathered since its
// last copy into the filling block, oldest first, and empties the area. What the area lost
// since its last copy is reported with the next block delivered.
void MoveAreaIntoBlocks(FacilityAttachment& attachment);

// After a process died holding the lock: recounts the filling block's records, takes over a
// sequence number the dead writer published, or empties a ring that no longer holds together.
void RecoverBlockRing(FacilityAttachment& attachment);
