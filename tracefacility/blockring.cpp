// The ring's state, its repair, and the completion of blocks.
#include "tracefacility/internal/blockring.h"

#include "tracefacility/internal/areacheck.h"

#include "tracefacility/clock.h"
#include "tracefacility/internal/layout.h"
#include "tracefacility/internal/reservation.h"

#include <atomic>
#include <cstring>

bool ReadRingState(const FacilityAttachment& attachment, RingState& state)
{
    const BlockRingControl* ring = TraceBufferRing(attachment);
    state.fillingBlock = ring->fillingBlock;
    state.fillingBytes = ring->fillingBytes;
    state.fillingRecords = ring->fillingRecords;
    state.firstCompleteBlock = ring->firstCompleteBlock;
    state.completeBlocks = ring->completeBlocks;
    state.fillingFirstSequence = ring->fillingFirstSequence;
    state.fillingSince = ring->fillingSince;
    uint32_t count = attachment.blockCount;
    return state.fillingBlock < count && state.firstCompleteBlock < count &&
           state.completeBlocks < count &&
           (state.firstCompleteBlock + state.completeBlocks) % count == state.fillingBlock &&
           state.fillingBytes >= TRACE_BLOCK_HEADER_SIZE &&
           state.fillingBytes <= attachment.blockSize &&
           state.fillingRecords <= MaxRecordsIn(state.fillingBytes);
}

void ReadOrRepairRingState(FacilityAttachment& attachment, RingState& state)
{
    if (!ReadRingState(attachment, state)) {
        RepairBlockRing(attachment);
        (void)ReadRingState(attachment, state); // an emptied ring holds together
    }
}

// Marks block `index`, which becomes the filling block, tainted when a writer of an earlier
// round that is still there has a slot in it, and clean otherwise. The slots of writers that
// are gone are freed here: left, they would taint the block at every round.
static void MarkNewFillingBlock(FacilityAttachment& attachment, uint32_t index)
{
    uint64_t mark = HasLiveReservation(attachment, index) ? BLOCK_TAINTED : 0;
    memcpy(TraceBufferBlock(attachment, index) + offsetof(TraceBlockHeader, reserved2), &mark,
           sizeof mark);
}

void RepairBlockRing(FacilityAttachment& attachment)
{
    BlockRingControl* ring = TraceBufferRing(attachment);
    BlockClaim& claim = TraceBufferControl(attachment)->claim;
    // The count itself may be what broke; the ring never holds more than this.
    uint64_t most =
        static_cast<uint64_t>(attachment.blockCount) * MaxRecordsIn(attachment.blockSize);
    uint64_t lost = (ring->recordsInBlocks < most ? ring->recordsInBlocks : most) +
                    ClaimedRecords(attachment);
    claim.claimedBlock = 0;
    claim.claimedRecords = 0;
    claim.claimedLost = 0;
    ring->completeBlocks = 0;
    ring->firstCompleteBlock = 0;
    ring->fillingBlock = 0;
    ring->fillingRecords = 0;
    ring->fillingBytes = TRACE_BLOCK_HEADER_SIZE;
    ring->recordsInBlocks = 0;
    ring->recordsDropped += lost;
    ring->pendingLost += lost;
    ring->repairs++;
    MarkNewFillingBlock(attachment, 0);
}

uint32_t RecordsClaimed(const TraceBlockHeader& header, uint32_t blockSize)
{
    uint32_t most = MaxRecordsIn(blockSize);
    return header.recordCount < most ? header.recordCount : most;
}

void DropOldestBlock(FacilityAttachment& attachment, RingState& state)
{
    BlockRingControl* ring = TraceBufferRing(attachment);
    TraceBlockHeader header;
    memcpy(&header, TraceBufferBlock(attachment, state.firstCompleteBlock), sizeof header);
    uint32_t lost = RecordsClaimed(header, attachment.blockSize);
    state.firstCompleteBlock = (state.firstCompleteBlock + 1) % attachment.blockCount;
    state.completeBlocks--;
    ring->blocksDropped++;
    ring->recordsDropped += lost;
    ring->pendingLost += lost;
    ring->recordsInBlocks -= lost < ring->recordsInBlocks ? lost : ring->recordsInBlocks;
    ring->firstCompleteBlock = state.firstCompleteBlock;
    ring->completeBlocks = state.completeBlocks;
}

bool IsBlockTainted(const TraceBlockHeader& header)
{
    return header.reserved2 == BLOCK_TAINTED;
}

uint32_t ClaimedRecords(const FacilityAttachment& attachment)
{
    const BlockClaim& claim = TraceBufferControl(attachment)->claim;
    uint32_t most = MaxRecordsIn(attachment.blockSize);
    if (claim.claimedBlock == 0) {
        return 0;
    }
    return claim.claimedRecords < most ? claim.claimedRecords : most;
}

void DropBlockClaim(FacilityAttachment& attachment)
{
    BlockRingControl* ring = TraceBufferRing(attachment);
    BlockClaim& claim = TraceBufferControl(attachment)->claim;
    if (claim.claimedBlock == 0) {
        return;
    }
    uint32_t records = ClaimedRecords(attachment);
    ring->blocksDropped++;
    ring->recordsDropped += records;
    ring->pendingLost += static_cast<uint64_t>(records) + claim.claimedLost;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    claim.claimedBlock = 0;
    claim.claimedRecords = 0;
    claim.claimedLost = 0;
}

void SealFillingBlock(FacilityAttachment& attachment, RingState& state, uint16_t flags)
{
    BlockRingControl* ring = TraceBufferRing(attachment);
    TraceBlockHeader header;
    memset(&header, 0, sizeof header);
    header.magic = TRACE_BLOCK_MAGIC;
    header.version = TRACE_BLOCK_VERSION;
    header.headerSize = TRACE_BLOCK_HEADER_SIZE;
    header.flags = flags;
    header.lastOffset = static_cast<uint16_t>(state.fillingBytes - 1);
    header.recordCount = state.fillingRecords;
    header.firstSequence = state.fillingRecords > 0 ? state.fillingFirstSequence
                                                    : TraceBufferControl(attachment)->nextSequence;
    header.sealTime = RealTimeNanoseconds();
    uint8_t* sealed = TraceBufferBlock(attachment, state.fillingBlock);
    memcpy(&header.reserved2, sealed + offsetof(TraceBlockHeader, reserved2),
           sizeof header.reserved2);
    memcpy(sealed, &header, sizeof header);

    // The block the reader copies lies just before the oldest complete one, so the filling block
    // reaches it only when every other block is complete.
    uint32_t next = (state.fillingBlock + 1) % attachment.blockCount;
    if (TraceBufferControl(attachment)->claim.claimedBlock == next + 1) {
        DropBlockClaim(attachment);
    }
    if (state.completeBlocks + 1 == attachment.blockCount) {
        DropOldestBlock(attachment, state);
    }
    state.completeBlocks++;
    MarkNewFillingBlock(attachment, next);
    state.fillingBlock = next;
    state.fillingBytes = TRACE_BLOCK_HEADER_SIZE;
    state.fillingRecords = 0;
    // A process can be killed between any two stores: the compiler must keep their order.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ring->fillingRecords = 0;
    ring->fillingBytes = state.fillingBytes;
    ring->firstCompleteBlock = state.firstCompleteBlock;
    ring->completeBlocks = state.completeBlocks;
    ring->fillingBlock = state.fillingBlock;
}

void RecoverBlockRing(FacilityAttachment& attachment)
{
    FacilityControl* control = TraceBufferControl(attachment);
    BlockRingControl* ring = TraceBufferRing(attachment);
    RingState state;
    RecordChain walk{};
    // A block may skip sequence numbers (those the area took while no reader was registered),
    // so its numbers need only increase. Reserved regions count for their records.
    if (!ReadRingState(attachment, state) || !WalkFillingBlock(attachment, state, walk) ||
        walk.sequenceFall) {
        RepairBlockRing(attachment);
        return;
    }
    // A record is published by fillingBytes before its number is counted: a dead writer may
    // have published one whose number the facility has not yet moved past.
    ring->fillingRecords = walk.records;
    if (walk.records > 0) {
        ring->fillingFirstSequence = walk.firstSequence;
        if (walk.lastSequence >= control->nextSequence) {
            control->nextSequence = walk.lastSequence + 1;
        }
    }
    uint64_t records = walk.records;
    for (uint32_t k = 0; k < state.completeBlocks; k++) {
        TraceBlockHeader header;
        uint32_t index = (state.firstCompleteBlock + k) % attachment.blockCount;
        memcpy(&header, TraceBufferBlock(attachment, index), sizeof header);
        records += RecordsClaimed(header, attachment.blockSize);
    }
    ring->recordsInBlocks = records;
    // A reader that died while it claimed a block may have left the claim set before the block
    // left the complete ones, which counted it just now.
    BlockClaim& claim = control->claim;
    uint32_t claimed = claim.claimedBlock;
    uint32_t beforeOldest =
        (state.firstCompleteBlock + attachment.blockCount - 1) % attachment.blockCount;
    if (claimed != 0 && (claimed - 1 != beforeOldest ||
                         state.completeBlocks + 2 > attachment.blockCount)) {
        claim.claimedBlock = 0;
        claim.claimedRecords = 0;
        claim.claimedLost = 0;
    }
    // While the ring takes the records, the area stays empty and its numbers follow the
    // facility's, so that its next copy begins where the blocks left off.
    StdaHeader* area = TraceBufferStdaHeader(attachment);
    if (ring->readerPid != 0 && control->areaRecords == 0 && area->overwritten == 0) {
        area->firstSequence = control->nextSequence;
        area->nextSequence = control->nextSequence;
    }
}
