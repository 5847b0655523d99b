// Handing trace blocks to the synchronous reader. The reader waits on its wake word, which
// writers bump and wake when a block is completed or the filling block gets its first record
// (from then on the reader's time-out is the flush deadline); a stop ends the wait (signal and
// wake descriptor, readerwake.cpp). So it waits without polling.
//
// Each sleep and wake of the reader costs about as much as copying a block, so the reader
// takes every complete block there is before it sleeps, and then holds off: it sleeps until
// a number of blocks are complete again (the watermark; writers wake it only for the block
// that reaches it) or its hold is over, whichever comes first. The hold is short, so that a
// trace that goes quiet has its blocks spooled soon, and the watermark leaves most of the
// ring free for the time the reader takes to wake. A stop ends any hold at once.
#include "tracefacility/internal/readerbuffer.h"

#include "tracefacility/clock.h"
#include "tracefacility/internal/blockring.h"
#include "tracefacility/internal/futex.h"
#include "tracefacility/internal/layout.h"
#include "tracefacility/internal/lock.h"
#include "tracefacility/internal/readerwake.h"
#include "tracefacility/internal/reservation.h"
#include "tracefile/checksum.h"

#include <atomic>
#include <cstring>

namespace {

// The block the reader claimed and copies outside the lock.
struct BlockCopy {
    TraceBlockHeader header; // its header as delivered, checksum still 0
    size_t length;           // its bytes, header included
    uint32_t block;          // its index in the ring
    uint32_t claimNumber;    // the claim's number, by which the reader knows it still stands
};

// The most complete blocks a reader holds off for, and for how long at most.
constexpr uint32_t HOLD_BLOCKS_MOST = 16;
constexpr uint64_t HOLD_MOST_NS = 20000000;

// The complete blocks that end a hold: a quarter of the ring, at least 1.
uint32_t HoldWatermark(uint32_t blockCount)
{
    uint32_t blocks = blockCount / 4;
    return blocks < 1 ? 1 : (blocks > HOLD_BLOCKS_MOST ? HOLD_BLOCKS_MOST : blocks);
}

uint64_t HoldPeriod(const FacilityAttachment& attachment)
{
    uint64_t flushPeriod = static_cast<uint64_t>(attachment.flushPeriodMs) * 1000000u;
    return flushPeriod < HOLD_MOST_NS ? flushPeriod : HOLD_MOST_NS;
}

// Whether the reader holds off now, with `completeBlocks` complete blocks, and how long still
// (in *remainingNs). A reader that has just taken the last complete block begins a hold.
bool HoldsOff(SynchronousReader& reader, uint32_t completeBlocks, bool interrupted,
              uint64_t* remainingNs)
{
    const FacilityAttachment& attachment = reader.attachment;
    if (interrupted || completeBlocks >= HoldWatermark(attachment.blockCount)) {
        reader.holdSince = 0;
        return false;
    }
    uint64_t now = MonotonicNanoseconds();
    if (reader.draining) {
        if (completeBlocks > 0) {
            return false;
        }
        reader.draining = false;
        reader.holdSince = now;
    }
    uint64_t held = now - reader.holdSince;
    if (reader.holdSince == 0 || held >= HoldPeriod(attachment)) {
        reader.holdSince = 0;
        return false;
    }
    *remainingNs = HoldPeriod(attachment) - held;
    return true;
}

// The reader's wait for a writer still copying into the oldest complete block.
// Once a stop is asked for, the reader waits this long for a writer's copy, or not at all for
// a writer that is stopped.
constexpr uint64_t COPY_SLICE_NS = 10000000;

struct CopyWait {
    bool pending;    // the oldest complete block has a writer's slot in it
    uint32_t block;  // that block
    uint32_t slot;   // the slot
    uint64_t since;  // when the reader began to wait for it (CLOCK_MONOTONIC)
    bool giveUp;     // the block is dropped at the next look, its records counted as lost
    bool writerGone; // and the slot freed, since no writer will free it
};

// What a look for a block to deliver found.
enum ClaimOutcome {
    BLOCK_CLAIMED,   // a block is the reader's to copy
    NOTHING_YET,     // no complete block, and none to complete now
    NO_ROOM,         // the oldest is longer than the destination
    WRITER_COPYING,  // the oldest has a writer still copying into it (CopyWait)
};

// True when the header of a complete block, as read from shared memory, describes a block
// that fits its place in the ring.
bool IsCompleteBlockSound(const TraceBlockHeader& header, uint32_t blockSize)
{
    uint32_t length = header.lastOffset + 1u;
    return header.magic == TRACE_BLOCK_MAGIC && header.version == TRACE_BLOCK_VERSION &&
           header.headerSize == TRACE_BLOCK_HEADER_SIZE && length >= TRACE_BLOCK_HEADER_SIZE &&
           length <= blockSize && header.recordCount <= MaxRecordsIn(length);
}

// Claims the oldest complete block for the reader: it leaves the complete blocks, gets its
// number and the count of the records lost since the previous one, and is copied once the lock
// is let go. `header` is the block's header as delivered, checksum still 0. A block that does
// not fit its place, or that a writer of an earlier round may have written into, is dropped
// unread, its records counted as lost: FACILITY_CORRUPT, and the caller goes on with the next
// one. FACILITY_LOCK_HELD when a writer still copies into it (in `wait`), unless the reader
// gave up on that: then the block is dropped as well.
FacilityResult ClaimOldestBlock(FacilityAttachment& attachment, RingState& state,
                                size_t destinationSize, BlockCopy& copy, CopyWait& wait)
{
    BlockRingControl* ring = TraceBufferRing(attachment);
    BlockClaim& claim = TraceBufferControl(attachment)->claim;
    const uint8_t* block = TraceBufferBlock(attachment, state.firstCompleteBlock);
    // The delivered header is this checked snapshot, whatever shared memory holds a moment
    // later.
    TraceBlockHeader& header = copy.header;
    memcpy(&header, block, sizeof header);
    // A block without records holds nothing that a writer of an earlier round, or a slot that
    // still names it, could spoil: it is delivered at once, so that a take that a stop asked
    // for always ends with a block.
    if (!IsCompleteBlockSound(header, attachment.blockSize) ||
        (IsBlockTainted(header) && header.recordCount > 0)) {
        DropOldestBlock(attachment, state);
        return FACILITY_CORRUPT;
    }
    uint32_t slot;
    if (header.recordCount > 0 && FindReservation(attachment, state.firstCompleteBlock, &slot)) {
        if (wait.giveUp && wait.block == state.firstCompleteBlock) {
            if (wait.writerGone) {
                FreeReservation(attachment, wait.slot, wait.block);
            }
            wait.giveUp = false;
            DropOldestBlock(attachment, state);
            return FACILITY_CORRUPT;
        }
        if (!wait.pending || wait.block != state.firstCompleteBlock) {
            wait.since = MonotonicNanoseconds();
        }
        wait.pending = true;
        wait.block = state.firstCompleteBlock;
        wait.slot = slot;
        return FACILITY_LOCK_HELD;
    }
    wait.pending = false;
    wait.giveUp = false;
    header.reserved2 = 0; // the ring's own mark, never handed over
    copy.length = header.lastOffset + 1u;
    if (copy.length > destinationSize) {
        return FACILITY_NO_ROOM;
    }
    // A count beyond 32 bits is reported over as many blocks as it takes.
    uint64_t lost = ring->pendingLost < UINT32_MAX ? ring->pendingLost : UINT32_MAX;
    header.blockNumber = static_cast<uint32_t>(ring->blocksDelivered + 1);
    header.lostMark = lost != 0 ? TRACE_BLOCK_LOST : 0;
    header.recordsLost = static_cast<uint32_t>(lost);
    header.checksum = 0;
    copy.block = state.firstCompleteBlock;
    copy.claimNumber = claim.claimNumber + 1;
    // The claim is set before the block leaves the complete ones: a reader killed in between
    // leaves a claim that the recovery finds inside them and clears.
    claim.claimNumber = copy.claimNumber;
    claim.claimedRecords = header.recordCount;
    claim.claimedLost = static_cast<uint32_t>(lost);
    claim.claimedBlock = copy.block + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ring->recordsInBlocks -= header.recordCount < ring->recordsInBlocks ? header.recordCount
                                                                        : ring->recordsInBlocks;
    ring->pendingLost -= lost;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    state.firstCompleteBlock = (state.firstCompleteBlock + 1) % attachment.blockCount;
    state.completeBlocks--;
    ring->firstCompleteBlock = state.firstCompleteBlock;
    ring->completeBlocks = state.completeBlocks;
    return FACILITY_OK;
}

// Claims the oldest sound complete block, dropping damaged ones on the way; when none is left,
// completes the filling block if a stop asks for it (`interrupted`) or its flush period has
// passed.
ClaimOutcome ClaimSoundBlock(FacilityAttachment& attachment, RingState& state, bool interrupted,
                             size_t destinationSize, BlockCopy& copy, CopyWait& wait)
{
    uint64_t flushPeriod = static_cast<uint64_t>(attachment.flushPeriodMs) * 1000000u;
    // Each round drops a block or claims one; the bound keeps a block damaged again and again
    // by another process from holding the reader here.
    for (uint32_t round = 0; round <= attachment.blockCount; round++) {
        if (state.completeBlocks == 0) {
            if (interrupted) {
                SealFillingBlock(attachment, state, TRACE_BLOCK_FLAG_INTERRUPTED);
            } else if (state.fillingRecords > 0 &&
                       MonotonicNanoseconds() - state.fillingSince >= flushPeriod) {
                SealFillingBlock(attachment, state, TRACE_BLOCK_FLAG_FLUSHED);
            } else {
                return NOTHING_YET;
            }
        }
        switch (ClaimOldestBlock(attachment, state, destinationSize, copy, wait)) {
        case FACILITY_OK:
            return BLOCK_CLAIMED;
        case FACILITY_NO_ROOM:
            return NO_ROOM;
        case FACILITY_LOCK_HELD:
            return WRITER_COPYING;
        default:
            break; // dropped: the next one
        }
    }
    return NOTHING_YET;
}

// Under the lock again once the block is copied: when the claim still stands, no writer has
// touched the block since it was claimed, and it is counted delivered; false when a writer
// took the block back meanwhile (its records were counted as lost), and the copy is worthless.
bool FinishClaim(FacilityAttachment& attachment, const BlockCopy& copy)
{
    BlockRingControl* ring = TraceBufferRing(attachment);
    BlockClaim& claim = TraceBufferControl(attachment)->claim;
    if (claim.claimedBlock != copy.block + 1 || claim.claimNumber != copy.claimNumber) {
        return false;
    }
    ring->blocksDelivered++;
    ring->recordsDelivered += copy.header.recordCount;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    claim.claimedBlock = 0;
    claim.claimedRecords = 0;
    claim.claimedLost = 0;
    return true;
}

// Without the lock: waits a little for the writer that still copies into the oldest complete
// block. One that is gone, or keeps it past the lock's bound (a stopped one once a stop is
// asked for, or any after a slice of it), has the block given up: it is dropped at the next
// look, its records counted as lost, and the reader goes on with the next one.
void WaitForCopy(FacilityAttachment& attachment, CopyWait& wait, int wakeDescriptor,
                 bool interrupted)
{
    bool stopped = false;
    switch (WaitForReservation(attachment, wait.slot, wait.block, &stopped)) {
    case RESERVATION_ENDED:
        return;
    case RESERVATION_WRITER_GONE:
        wait.giveUp = true;
        wait.writerGone = true;
        return;
    case RESERVATION_HELD:
        break;
    }
    uint64_t held = MonotonicNanoseconds() - wait.since;
    bool stopRequested =
        interrupted || (wakeDescriptor >= 0 && IsDescriptorReadable(wakeDescriptor));
    if (held >= FACILITY_LOCK_BOUND_MS * 1000000u ||
        (stopRequested && (stopped || held >= COPY_SLICE_NS))) {
        wait.giveUp = true;
        wait.writerGone = false;
    }
}

} // namespace

FacilityResult TakeTraceBlock(SynchronousReader& reader, void* destination,
                              size_t destinationSize, int wakeDescriptor, bool interrupted)
{
    if (!IsSynchronousReaderRegistered(reader) || destination == nullptr) {
        return FACILITY_BAD_ARGUMENT;
    }
    FacilityAttachment& attachment = reader.attachment;
    attachment.watchStop = wakeDescriptor >= 0;
    attachment.stopDescriptor = wakeDescriptor;
    CopyWait wait{};
    for (;;) {
        FacilityResult result = LockReaderBuffer(reader);
        if (result != FACILITY_OK) {
            return result;
        }
        BlockRingControl* ring = TraceBufferRing(attachment);
        __atomic_store_n(&ring->readerWaiting, READER_NOT_WAITING, __ATOMIC_RELAXED);
        // A claim found now is one that an earlier call, or an earlier reader, never finished.
        DropBlockClaim(attachment);
        RingState state;
        ReadOrRepairRingState(attachment, state);
        // The ring may hold complete blocks at a stop (a hold, or a reader behind): the block
        // in progress is completed behind them, so that the stop's last block is known.
        if (interrupted && !reader.stopSealed) {
            reader.stopSealed = true;
            if (state.completeBlocks > 0) {
                SealFillingBlock(attachment, state, TRACE_BLOCK_FLAG_INTERRUPTED);
            }
        }
        uint64_t holdLeft = 0;
        if (HoldsOff(reader, state.completeBlocks, interrupted, &holdLeft)) {
            __atomic_store_n(&ring->readerWaiting,
                             ReaderWaitingForBlocks(HoldWatermark(attachment.blockCount)),
                             __ATOMIC_RELAXED);
            uint32_t seen = ReaderWakeCount(attachment);
            result = UnlockTraceBuffer(attachment);
            if (result != FACILITY_OK) {
                return result;
            }
            ReaderWake wake = WaitForReaderWake(attachment, seen, wakeDescriptor, false,
                                                holdLeft, &attachment.lastErrno);
            MarkReaderAwake(attachment);
            if (wake == READER_WAIT_FAILED) {
                return FACILITY_SYSTEM_ERROR;
            }
            if (wake == READER_INTERRUPTED) {
                interrupted = true;
            }
            continue;
        }
        BlockCopy copy;
        ClaimOutcome outcome =
            ClaimSoundBlock(attachment, state, interrupted, destinationSize, copy, wait);
        if (outcome == NO_ROOM) {
            FacilityResult unlocked = UnlockTraceBuffer(attachment);
            return unlocked != FACILITY_OK ? unlocked : FACILITY_NO_ROOM;
        }
        if (outcome == WRITER_COPYING) {
            result = UnlockTraceBuffer(attachment);
            if (result != FACILITY_OK) {
                return result;
            }
            WaitForCopy(attachment, wait, wakeDescriptor, interrupted);
            continue;
        }
        if (outcome == BLOCK_CLAIMED) {
            // The block is copied without the lock, so that writers go on meanwhile; the claim
            // keeps them from filling it again.
            result = UnlockTraceBuffer(attachment);
            if (result != FACILITY_OK) {
                return result;
            }
            memcpy(destination, TraceBufferBlock(attachment, copy.block), copy.length);
            memcpy(destination, &copy.header, sizeof copy.header);
            result = LockReaderBuffer(reader);
            if (result != FACILITY_OK) {
                return result; // the claim stays; the next call drops it
            }
            bool delivered = FinishClaim(attachment, copy);
            result = UnlockTraceBuffer(attachment);
            if (result != FACILITY_OK || !delivered) {
                if (result != FACILITY_OK) {
                    return result;
                }
                continue;
            }
            reader.draining = true;
            // The block is this process's own now; its checksum is worked out outside the lock.
            uint32_t checksum = TraceBlockChecksum(destination, copy.header.lastOffset);
            memcpy(static_cast<uint8_t*>(destination) + offsetof(TraceBlockHeader, checksum),
                   &checksum, sizeof checksum);
            return FACILITY_OK;
        }
        uint64_t flushPeriod = static_cast<uint64_t>(attachment.flushPeriodMs) * 1000000u;
        uint64_t filledFor = MonotonicNanoseconds() - state.fillingSince;
        // An empty filling block has no deadline: the first record's writer wakes the reader.
        bool indefinite = state.fillingRecords == 0;
        uint64_t timeout = filledFor < flushPeriod ? flushPeriod - filledFor : 0;
        __atomic_store_n(&ring->readerWaiting,
                         indefinite ? READER_WAITING_FOR_RECORD : READER_WAITING_FOR_DEADLINE,
                         __ATOMIC_RELAXED);
        uint32_t seen = ReaderWakeCount(attachment);
        result = UnlockTraceBuffer(attachment);
        if (result != FACILITY_OK) {
            return result;
        }
        ReaderWake wake = WaitForReaderWake(attachment, seen, wakeDescriptor, indefinite, timeout,
                                            &attachment.lastErrno);
        MarkReaderAwake(attachment);
        if (wake == READER_WAIT_FAILED) {
            return FACILITY_SYSTEM_ERROR;
        }
        if (wake == READER_INTERRUPTED) {
            interrupted = true;
        }
    }
}
