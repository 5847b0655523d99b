// Handing trace blocks to the synchronous reader. The reader waits on its wake word, which
// writers bump and wake when a block is completed or the filling block gets its first record
// (from then on the reader's time-out is the flush deadline); a stop ends the wait (signal and
// wake descriptor, readerwake.cpp). So it waits without polling.
#include "tracefacility/internal/readerbuffer.h"

#include "tracefacility/clock.h"
#include "tracefacility/internal/blockring.h"
#include "tracefacility/internal/layout.h"
#include "tracefacility/internal/lock.h"
#include "tracefacility/internal/readerwake.h"
#include "tracefile/checksum.h"

#include <cstring>

namespace {

// True when the header of a complete block, as read from shared memory, describes a block
// that fits its place in the ring.
bool IsCompleteBlockSound(const TraceBlockHeader& header, uint32_t blockSize)
{
    uint32_t length = header.lastOffset + 1u;
    return header.magic == TRACE_BLOCK_MAGIC && header.version == TRACE_BLOCK_VERSION &&
           header.headerSize == TRACE_BLOCK_HEADER_SIZE && length >= TRACE_BLOCK_HEADER_SIZE &&
           length <= blockSize && header.recordCount <= MaxRecordsIn(length);
}

// Copies the oldest complete block into `destination` and hands it over: it gets its number
// and the count of the records lost since the previous one. `header` is the block's header as
// delivered, checksum still 0. A block that does not fit its place is dropped unread, its
// records counted as lost: FACILITY_CORRUPT, and the caller goes on with the next one.
FacilityResult DeliverOldestBlock(FacilityAttachment& attachment, RingState& state,
                                  void* destination, size_t destinationSize,
                                  TraceBlockHeader& header)
{
    BlockRingControl* ring = TraceBufferRing(attachment);
    const uint8_t* block = TraceBufferBlock(attachment, state.firstCompleteBlock);
    // The delivered header is this checked snapshot, whatever shared memory holds a moment
    // later.
    memcpy(&header, block, sizeof header);
    if (!IsCompleteBlockSound(header, attachment.blockSize)) {
        DropOldestBlock(attachment, state);
        return FACILITY_CORRUPT;
    }
    size_t length = header.lastOffset + 1u;
    if (length > destinationSize) {
        return FACILITY_NO_ROOM;
    }
    memcpy(destination, block, length);
    ring->blocksDelivered++;
    ring->recordsDelivered += header.recordCount;
    ring->recordsInBlocks -= header.recordCount < ring->recordsInBlocks ? header.recordCount
                                                                        : ring->recordsInBlocks;
    // A count beyond 32 bits is reported over as many blocks as it takes.
    uint64_t lost = ring->pendingLost < UINT32_MAX ? ring->pendingLost : UINT32_MAX;
    ring->pendingLost -= lost;
    header.blockNumber = static_cast<uint32_t>(ring->blocksDelivered);
    header.lostMark = lost != 0 ? TRACE_BLOCK_LOST : 0;
    header.recordsLost = static_cast<uint32_t>(lost);
    header.checksum = 0;
    memcpy(destination, &header, sizeof header);
    state.firstCompleteBlock = (state.firstCompleteBlock + 1) % attachment.blockCount;
    state.completeBlocks--;
    ring->firstCompleteBlock = state.firstCompleteBlock;
    ring->completeBlocks = state.completeBlocks;
    return FACILITY_OK;
}

// Delivers the oldest sound complete block, dropping damaged ones on the way; when none is
// left, completes the filling block if a stop asks for it (`interrupted`) or its flush period
// has passed. FACILITY_CORRUPT when there is nothing to deliver yet.
FacilityResult DeliverSoundBlock(FacilityAttachment& attachment, RingState& state,
                                 bool interrupted, void* destination, size_t destinationSize,
                                 TraceBlockHeader& header)
{
    uint64_t flushPeriod = static_cast<uint64_t>(attachment.flushPeriodMs) * 1000000u;
    // Each round drops a block or delivers one; the bound keeps a block damaged again and
    // again by another process from holding the reader here.
    for (uint32_t round = 0; round <= attachment.blockCount; round++) {
        if (state.completeBlocks == 0) {
            if (interrupted) {
                SealFillingBlock(attachment, state, TRACE_BLOCK_FLAG_INTERRUPTED);
            } else if (state.fillingRecords > 0 &&
                       MonotonicNanoseconds() - state.fillingSince >= flushPeriod) {
                SealFillingBlock(attachment, state, TRACE_BLOCK_FLAG_FLUSHED);
            } else {
                return FACILITY_CORRUPT;
            }
        }
        FacilityResult result =
            DeliverOldestBlock(attachment, state, destination, destinationSize, header);
        if (result != FACILITY_CORRUPT) {
            return result;
        }
    }
    return FACILITY_CORRUPT;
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
    for (;;) {
        FacilityResult result = LockReaderBuffer(reader);
        if (result != FACILITY_OK) {
            return result;
        }
        BlockRingControl* ring = TraceBufferRing(attachment);
        ring->readerWaiting = READER_NOT_WAITING;
        RingState state;
        ReadOrRepairRingState(attachment, state);
        TraceBlockHeader header;
        result = DeliverSoundBlock(attachment, state, interrupted, destination, destinationSize,
                                   header);
        if (result != FACILITY_CORRUPT) {
            FacilityResult unlocked = UnlockTraceBuffer(attachment);
            if (result != FACILITY_OK) {
                return result;
            }
            // The block is this process's own now; its checksum is worked out outside the lock.
            uint32_t checksum = TraceBlockChecksum(destination, header.lastOffset);
            memcpy(static_cast<uint8_t*>(destination) + offsetof(TraceBlockHeader, checksum),
                   &checksum, sizeof checksum);
            return unlocked;
        }
        uint64_t flushPeriod = static_cast<uint64_t>(attachment.flushPeriodMs) * 1000000u;
        uint64_t filledFor = MonotonicNanoseconds() - state.fillingSince;
        // An empty filling block has no deadline: the first record's writer wakes the reader.
        bool indefinite = state.fillingRecords == 0;
        uint64_t timeout = filledFor < flushPeriod ? flushPeriod - filledFor : 0;
        ring->readerWaiting = indefinite ? READER_WAITING_FOR_RECORD : READER_WAITING_FOR_DEADLINE;
        uint32_t seen = ReaderWakeCount(attachment);
        result = UnlockTraceBuffer(attachment);
        if (result != FACILITY_OK) {
            return result;
        }
        ReaderWake wake = WaitForReaderWake(attachment, seen, wakeDescriptor, indefinite, timeout,
                                            &attachment.lastErrno);
        if (wake == READER_WAIT_FAILED) {
            return FACILITY_SYSTEM_ERROR;
        }
        if (wake == READER_INTERRUPTED) {
            interrupted = true;
        }
    }
}
