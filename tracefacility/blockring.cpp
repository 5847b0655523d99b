// The ring's state, its repair, and the completion of blocks.
#include "tracefacility/internal/blockring.h"

#include "tracefacility/internal/areacheck.h"

#include "tracefacility/clock.h"
#include "tracefacility/internal/layout.h"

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

void RepairBlockRing(FacilityAttachment& attachment)
{
    BlockRingControl* ring = TraceBufferRing(attachment);
    // The count itself may be what broke; the ring never holds more than this.
    uint64_t most =
        static_cast<uint64_t>(attachment.blockCount) * MaxRecordsIn(attachment.blockSize);
    uint64_t lost = ring->recordsInBlocks < most ? ring->recordsInBlocks : most;
    ring->completeBlocks = 0;
    ring->firstCompleteBlock = 0;
    ring->fillingBlock = 0;
    ring->fillingRecords = 0;
    ring->fillingBytes = TRACE_BLOCK_HEADER_SIZE;
    ring->recordsInBlocks = 0;
    ring->recordsDropped += lost;
    ring->pendingLost += lost;
    ring->repairs++;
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
    memcpy(TraceBufferBlock(attachment, state.fillingBlock), &header, sizeof header);

    if (state.completeBlocks + 1 == attachment.blockCount) {
        DropOldestBlock(attachment, state);
    }
    state.completeBlocks++;
    state.fillingBlock = (state.fillingBlock + 1) % attachment.blockCount;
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
    // so its numbers need only increase.
    if (!ReadRingState(attachment, state) ||
        !WalkRecordChain(TraceBufferBlock(attachment, state.fillingBlock),
                         TRACE_BLOCK_HEADER_SIZE, state.fillingBytes, walk) ||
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
    // While the ring takes the records, the area stays empty and its numbers follow the
    // facility's, so that its next copy begins where the blocks left off.
    StdaHeader* area = TraceBufferStdaHeader(attachment);
    if (ring->readerPid != 0 && control->areaRecords == 0 && area->overwritten == 0) {
        area->firstSequence = control->nextSequence;
        area->nextSequence = control->nextSequence;
    }
}
