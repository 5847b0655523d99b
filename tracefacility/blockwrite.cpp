// Records into the filling block: a writer's new ones, and those a registering reader takes over
// from the area.
//
// A record is written into space that nothing refers to, then published by fillingBytes, and
// only then is its sequence number counted, so that a writer that dies on the way leaves either
// nothing or a whole record whose number RecoverBlockRing takes over.
#include "tracefacility/internal/blockring.h"

#include "tracefacility/clock.h"
#include "tracefacility/internal/areacheck.h"
#include "tracefacility/internal/areareset.h"
#include "tracefacility/internal/areaslots.h"
#include "tracefacility/internal/layout.h"
#include "tracefacility/internal/readerrecord.h"
#include "tracefacility/internal/readerwake.h"

#include <atomic>
#include <cstring>
#include <vector>

uint32_t PlaceRecordInBlock(FacilityAttachment& attachment, RingState& state,
                            const TraceRecordHeader& record, const void* payload, uint64_t now)
{
    BlockRingControl* ring = TraceBufferRing(attachment);
    uint64_t flushPeriod = static_cast<uint64_t>(attachment.flushPeriodMs) * 1000000u;
    uint32_t done = 0;
    if (state.fillingRecords > 0 && now - state.fillingSince >= flushPeriod) {
        SealFillingBlock(attachment, state, TRACE_BLOCK_FLAG_FLUSHED);
        done |= BLOCK_WRITE_SEALED;
    }
    if (state.fillingBytes + record.size > attachment.blockSize) {
        SealFillingBlock(attachment, state, 0);
        done |= BLOCK_WRITE_SEALED;
    }
    if (state.fillingRecords == 0) {
        state.fillingSince = now;
        state.fillingFirstSequence = record.sequence;
        ring->fillingSince = now;
        ring->fillingFirstSequence = record.sequence;
        done |= BLOCK_WRITE_BEGUN;
    }
    uint8_t* at = TraceBufferBlock(attachment, state.fillingBlock) + state.fillingBytes;
    memcpy(at, &record, sizeof record);
    memcpy(at + sizeof record, payload, record.size - sizeof record);
    state.fillingRecords++;
    state.fillingBytes += record.size;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ring->fillingRecords = state.fillingRecords;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ring->fillingBytes = state.fillingBytes;
    ring->recordsInBlocks++;
    return done;
}

void AppendRecordToBlock(FacilityAttachment& attachment, TraceRecordHeader& record,
                         const void* payload, const WriteTimes& now, BlockWriteNeeds& needs)
{
    FacilityControl* control = TraceBufferControl(attachment);
    RingState state;
    ReadOrRepairRingState(attachment, state);
    record.sequence = control->nextSequence;
    record.timestamp = now.realTime;
    uint32_t done = PlaceRecordInBlock(attachment, state, record, payload, now.monotonic);
    std::atomic_signal_fence(std::memory_order_seq_cst);

    // The area stays empty while the blocks take the records; its numbers move on with them, so
    // that its next copy accounts only for what it holds.
    uint64_t next = record.sequence + 1;
    StdaHeader* area = TraceBufferStdaHeader(attachment);
    if (control->areaRecords == 0 && area->overwritten == 0) {
        area->firstSequence = next;
        area->nextSequence = next;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    control->nextSequence = next;
    // A block completed or begun happens at most once a block: the moment to ask whether the
    // reader still lives, which the writer does once it has let go of the lock.
    const BlockRingControl* ring = TraceBufferRing(attachment);
    if (done != 0) {
        needs.lookAtReader = true;
        needs.readerTid = ring->readerTid;
        needs.readerStartTime = ring->readerStartTime;
    }
    needs.wakeReader =
        needs.wakeReader || TakeReaderWake(attachment, done, state.completeBlocks);
}

// Places the records that lie back to back in `area` from `from` to `to` (already walked).
static void PlacePart(FacilityAttachment& attachment, RingState& state, const uint8_t* area,
                      uint32_t from, uint32_t to, uint64_t now)
{
    for (uint32_t at = from; at < to;) {
        TraceRecordHeader record;
        memcpy(&record, area + at, sizeof record);
        (void)PlaceRecordInBlock(attachment, state, record, area + at + sizeof record, now);
        at += record.size;
    }
}

void MoveAreaIntoBlocks(FacilityAttachment& attachment)
{
    // The area is emptied before its records are placed, from this process's own copy: a
    // process killed half-way loses records rather than leaving them in two places. Runs that
    // writers still copy into it are waited for; one that stays (its writer stopped) leaves
    // the area unreadable, and its records are counted as lost.
    if (SettleAreaReservations(attachment) != FACILITY_OK) {
        RepairTraceArea(attachment);
    }
    uint32_t stdaSize = TraceBufferStdaSize(attachment);
    const uint8_t* shared = TraceBufferStda(attachment);
    std::vector<uint8_t> copy(shared, shared + stdaSize);
    const uint8_t* area = copy.data();
    if (area == nullptr) {
        return; // an attached buffer always has an area
    }
    StdaHeader header;
    memcpy(&header, area, sizeof header);
    RecordChain walk;
    bool sound = AreStdaOffsetsValid(header, stdaSize) && WalkTraceArea(area, header, walk);
    if (!sound) {
        RepairTraceArea(attachment);
        memcpy(&header, shared, sizeof header);
    }
    TraceBufferRing(attachment)->pendingLost += header.overwritten;
    ResetTraceAreaAfterCopy(attachment);
    if (!sound || walk.records == 0) {
        return;
    }
    RingState state;
    ReadOrRepairRingState(attachment, state);
    uint64_t now = MonotonicNanoseconds();
    if (header.wrapEnd != 0) {
        PlacePart(attachment, state, area, header.oldestRecord, header.wrapEnd, now);
        PlacePart(attachment, state, area, header.start, header.nextWrite, now);
    } else {
        PlacePart(attachment, state, area, header.oldestRecord, header.nextWrite, now);
    }
}
