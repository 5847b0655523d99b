// Layout of the system trace buffer's shared-memory object: a control page of the facility's
// own, then the STDA, then the ring of trace blocks. Only the facility and its tests look
// inside; programs use facility.h.
//
// The control page is not a file format: it is read only on the machine that made it, by code
// of the same version (the version field refuses any other).
#pragma once

#include "tracefacility/facility.h"
#include "tracefile/record.h"
#include "tracefile/stda.h"
#include "tracefile/traceblock.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t FACILITY_MAGIC = 0x544C454B; // "KELT"
constexpr uint16_t FACILITY_VERSION = 5;
constexpr size_t FACILITY_CONTROL_SIZE = 4096; // the STDA starts on the second page

// Synchronous delivery: a ring of trace blocks behind the STDA in the same object, filled by the
// writers while a reader is registered and handed to that reader one at a time. The blocks
// from fillingBlock - completeBlocks up to fillingBlock - 1 (modulo blockCount) are complete
// and wait for the reader, oldest first; fillingBlock takes the next records. A block holds its
// records from offset 64 on; its header is written when it is completed.
//
// The reader's registration inside the buffer is its thread id, process id and the thread's
// start time, set and cleared under the buffer's lock. Writers fill blocks while one is
// recorded. A reader is alive while a thread of that id exists (and, where /proc shows it, is
// no zombie and started at that time); writers look when they complete or begin a block, so a
// reader that was killed is cleared within a block or a flush period. The reader waits on
// readerWake, a futex word that writers bump and wake, so that only processes that can map the
// buffer can wake it. Every field is checked before it is used as an index or offset; the
// geometry comes from the attachment's own record, never from here.
struct BlockRingControl {
    uint32_t ringOffset;           // offset of the first block in the object
    uint32_t blockSize;            // bytes per block: TRACE_BLOCK_MAX_SIZE
    uint32_t blockCount;           // blocks in the ring
    uint32_t flushPeriodMs;        // a block with records is complete this long after its first
    uint32_t fillingBlock;         // index of the block the writers fill
    uint32_t fillingBytes;         // bytes of it in use, header included: 64 when empty
    uint32_t fillingRecords;       // records in it
    uint32_t firstCompleteBlock;   // index of the oldest complete block not yet delivered
    uint32_t completeBlocks;       // complete blocks waiting for the reader
    uint32_t readerPid;            // process of the registered reader; 0 = none
    uint32_t readerWaiting;        // READER_WAITING_*: how the reader waits now
    uint32_t repairs;              // times the ring was found broken and emptied
    uint64_t fillingFirstSequence; // sequence number of the filling block's first record
    uint64_t fillingSince;         // when its first record came: CLOCK_MONOTONIC nanoseconds
    uint64_t recordsInBlocks;      // records in the filling and the complete blocks
    uint64_t blocksDelivered;      // handed to readers since the buffer was defined
    uint64_t recordsDelivered;     // records in those blocks
    uint64_t blocksDropped;        // complete blocks dropped because the reader fell behind
    uint64_t recordsDropped;       // records lost from the ring: dropped blocks and repairs
    uint64_t pendingLost;          // records lost since the previous delivered block
    uint32_t readerTid;            // thread of the registered reader; 0 = none
    uint32_t readerWake;           // futex word: bumped by every wake of the reader
    uint64_t readerStartTime;      // the reader thread's start time (/proc), 0 when unknown
};

// How the reader waits. With a deadline (its filling block has records) it needs a wake only
// when a block is completed; without one, from every record until it looks again, so that a
// wake lost on the way (a writer out of descriptors) is made up by the next record. Holding
// off after it has taken every complete block, it needs a wake only once the complete blocks
// reach the count in the word's upper half (READER_WAITING_FOR_BLOCKS): until then it sleeps
// out its hold, so that one wake serves several blocks. The reader stores the word under the
// lock before its last look and clears it when it wakes; writers read it under the lock, and
// the one that decides to wake the reader clears it there, so that one wake call serves each
// sleep. Any other value is taken as a wait with a deadline.
constexpr uint32_t READER_NOT_WAITING = 0;
constexpr uint32_t READER_WAITING_FOR_DEADLINE = 1;
constexpr uint32_t READER_WAITING_FOR_RECORD = 2;
constexpr uint32_t READER_WAITING_FOR_BLOCKS = 3;
constexpr uint32_t READER_WAITING_MODE_MASK = 0x0000FFFF;

constexpr uint32_t ReaderWaitingForBlocks(uint32_t blocks)
{
    return READER_WAITING_FOR_BLOCKS | (blocks << 16);
}

// The clock records are stamped by: CLOCK_MONOTONIC, read once per write under the lock, plus
// the wall clock's offset from it, kept here so that a writer asks the wall clock only when
// the offset is due to be checked. The offset changes only when the wall clock is set (it and
// the monotonic clock run at the same rate, slewing included), so a check every
// CLOCK_CHECK_NS finds a setting within that time; a difference below CLOCK_STEP_NS is the
// jitter of reading two clocks and leaves the offset as it is.
constexpr uint64_t CLOCK_CHECK_NS = 10000000;
constexpr uint64_t CLOCK_STEP_NS = 1000000;
// A check whose two monotonic readings lie further apart than this (the writer was preempted
// between them) tells nothing and is made again at the next write.
constexpr uint64_t CLOCK_READING_LIMIT_NS = 100000;

// The block the synchronous reader copies outside the lock (claimedBlock, index + 1; 0 = none).
// It has left the complete blocks, but its records are still counted in the ring (in
// claimedRecords) until the reader, under the lock again, finds its claim standing (the same
// claimNumber) and counts the block delivered. A writer that needs the claimed block for
// filling (every other block is complete) drops the claim instead, with its records counted as
// lost; the reader then throws its copy away.
struct BlockClaim {
    uint32_t claimedBlock;   // index + 1 of the block being copied; 0 = none
    uint32_t claimNumber;    // bumped by every claim
    uint32_t claimedRecords; // records in it
    uint32_t claimedLost;    // the records lost before it, which its delivery reports
};

// Writers copy records into the filling block outside the lock. Under the lock a writer takes a
// reservation slot, the space and the sequence numbers for its records; it copies them
// afterwards and frees the slot (reservationBlocks[slot] back to 0), which needs no lock. A
// block is delivered only when no slot refers to it; one whose writer is found gone, or keeps
// it past the bound, is dropped whole, its records counted as lost, so that no half-written
// record is ever handed over. A block that becomes the filling block while a slot still refers
// to it (a writer of an earlier round, stopped or dead, that may still write into it) is marked
// tainted in its header's reserved2 word and dropped in the same way. The slot's writer sets
// RESERVATION_WAITED in its block word to be woken (FUTEX_WAKE) when the slot is freed.
//
// Writers into the STDA take the same slots, with RESERVATION_AREA as the block word and the
// offset of their run in the STDA. Under the lock the run is planned (its place, the wrap, the
// older records it overwrites and every count) and published as records of the area, its slot
// taken first; the writer copies the records after letting go and frees the slot, which is the
// commit. Whoever reads records of the area under the lock (a copy, a recovery, a reader's
// registration, a writer whose wrap reaches the run) waits for such a slot first; a slot whose
// writer is gone leaves bytes that are no records, so the area is repaired (every record in it
// counted as lost). A writer never places records over a run whose slot still stands.
constexpr uint32_t RESERVATION_SLOTS = 32;
constexpr uint32_t RESERVATION_WAITED = 0x80000000;
constexpr uint32_t RESERVATION_BLOCK_MASK = 0x0000FFFF;
constexpr uint32_t RESERVATION_AREA = RESERVATION_BLOCK_MASK; // no block has this index + 1

struct Reservation {
    uint32_t tid;           // the writer's thread
    uint32_t offset;        // where its records begin in the block (in the STDA)
    uint32_t bytes;         // their bytes
    uint32_t records;       // their number
    uint64_t firstSequence; // the first one's sequence number
    uint64_t startTime;     // the writer thread's start time (/proc), 0 when unknown
};

struct ReservationTable {
    // Per slot: index + 1 of the block its writer copies into, 0 when the slot is free; stored
    // last when a slot is taken.
    uint32_t blocks[RESERVATION_SLOTS];
    Reservation slots[RESERVATION_SLOTS];
};

// The mark in a block header's reserved2 word, while the block is in the ring, of a block that
// a writer of an earlier round may have written into.
constexpr uint64_t BLOCK_TAINTED = 1;

// The first page of the object.
struct FacilityControl {
    uint32_t magic;               // FACILITY_MAGIC; stored last when the buffer is defined
    uint16_t version;             // FACILITY_VERSION
    uint16_t controlSize;         // FACILITY_CONTROL_SIZE: offset of the STDA in the object
    uint32_t objectSize;          // bytes of the whole object
    uint32_t stdaSize;            // bytes of the STDA, header and area
    uint32_t removed;             // nonzero once RemoveTraceBuffer marked it (without the lock)
    uint32_t repairs;             // times the area was found broken and reset
    uint32_t unusedWord;          // the lock's place in layouts before 4; 0
    uint64_t nextSequence;        // sequence number of the next record = records written
    uint64_t recordsOverwritten;  // lost to wrapping (and to repairs) since the definition
    uint64_t recordsCopied;       // handed over in copies since the definition
    uint32_t copies;              // copies handed over since the definition
    uint32_t areaRecords;         // whole records in the area now
    BlockRingControl blockRing;   // synchronous delivery
    uint64_t pidNamespace;        // the definer's PID namespace (/proc inode), 0 when unknown
    uint64_t realTimeOffset;      // CLOCK_REALTIME - CLOCK_MONOTONIC in nanoseconds (mod 2^64)
    uint64_t clockCheckedAt;      // CLOCK_MONOTONIC time the offset was last checked
    BlockClaim claim;             // the block the reader copies now
    ReservationTable reservations; // writers copying into blocks outside the lock
    // The lock that serialises writers and the copy (below), alone in its cache line: takers
    // that look at it while they wait do not take the line the holder's counters lie in.
    alignas(64) uint32_t lockWord;
    uint8_t lockLine[60];
};

static_assert(sizeof(FacilityControl) <= FACILITY_CONTROL_SIZE, "the control part fits a page");
// docs/trace-format.md gives these offsets.
static_assert(offsetof(FacilityControl, removed) == 16 &&
                  offsetof(FacilityControl, lockWord) == 1408 &&
                  offsetof(FacilityControl, blockRing) == 64 &&
                  offsetof(BlockRingControl, readerPid) == 36 &&
                  offsetof(BlockRingControl, readerWaiting) == 40 &&
                  offsetof(BlockRingControl, readerTid) == 112 &&
                  offsetof(BlockRingControl, readerWake) == 116 &&
                  offsetof(BlockRingControl, readerStartTime) == 120 &&
                  offsetof(FacilityControl, pidNamespace) == 192 &&
                  offsetof(FacilityControl, realTimeOffset) == 200 &&
                  offsetof(FacilityControl, clockCheckedAt) == 208 &&
                  offsetof(FacilityControl, claim) == 216 &&
                  offsetof(FacilityControl, reservations) == 232,
              "the lock and wake words (futex words: aligned 32-bit) lie where the page says");

// The buffer's lock is a futex word of the facility's own, read only by the facility's code, so
// that no value another process stores there can do more than keep the lock held: 0 when free,
// otherwise the holder's thread id, with LOCK_WAITERS set while others may wait for it. A taker
// that finds it held waits on the futex in slices; a holder whose thread is gone is replaced.
constexpr uint32_t LOCK_WAITERS = 0x80000000;
constexpr uint32_t LOCK_HOLDER_MASK = 0x3FFFFFFF;

// The ring starts on the first page boundary behind the STDA.
constexpr size_t RingOffsetFor(uint32_t stdaSize)
{
    return (FACILITY_CONTROL_SIZE + stdaSize + FACILITY_CONTROL_SIZE - 1) &
           ~(FACILITY_CONTROL_SIZE - 1);
}

constexpr size_t ObjectSizeFor(uint32_t stdaSize, uint32_t blockCount)
{
    return RingOffsetFor(stdaSize) + static_cast<size_t>(blockCount) * TRACE_BLOCK_MAX_SIZE;
}

constexpr size_t FACILITY_MIN_OBJECT_SIZE =
    ObjectSizeFor(FACILITY_MIN_STDA_SIZE, FACILITY_MIN_BLOCK_COUNT);
constexpr size_t FACILITY_MAX_OBJECT_SIZE = ObjectSizeFor(STDA_MAX_SIZE, FACILITY_MAX_BLOCK_COUNT);

// The most records a block of `bytes` bytes, header included, can hold.
constexpr uint32_t MaxRecordsIn(uint32_t bytes)
{
    return bytes < TRACE_BLOCK_HEADER_SIZE
               ? 0
               : (bytes - static_cast<uint32_t>(TRACE_BLOCK_HEADER_SIZE)) /
                     static_cast<uint32_t>(TRACE_RECORD_HEADER_SIZE);
}

inline FacilityControl* TraceBufferControl(const FacilityAttachment& attachment)
{
    return static_cast<FacilityControl*>(attachment.mapping);
}

// The STDA in the mapping; its size comes from this process's own record of the mapping, never
// from shared memory.
inline uint8_t* TraceBufferStda(const FacilityAttachment& attachment)
{
    return static_cast<uint8_t*>(attachment.mapping) + FACILITY_CONTROL_SIZE;
}

inline StdaHeader* TraceBufferStdaHeader(const FacilityAttachment& attachment)
{
    return reinterpret_cast<StdaHeader*>(TraceBufferStda(attachment));
}

inline uint32_t TraceBufferStdaSize(const FacilityAttachment& attachment)
{
    return attachment.stdaSize;
}

inline BlockRingControl* TraceBufferRing(const FacilityAttachment& attachment)
{
    return &TraceBufferControl(attachment)->blockRing;
}

// Block `index` (below the attachment's blockCount) of the ring.
inline uint8_t* TraceBufferBlock(const FacilityAttachment& attachment, uint32_t index)
{
    return static_cast<uint8_t*>(attachment.mapping) + attachment.ringOffset +
           static_cast<size_t>(index) * attachment.blockSize;
}
