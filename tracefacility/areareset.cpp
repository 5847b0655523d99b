#include "tracefacility/internal/areareset.h"

#include "tracefacility/internal/areacheck.h"
#include "tracefacility/internal/areaslots.h"
#include "tracefacility/internal/blockring.h"
#include "tracefacility/internal/layout.h"

#include <cstring>

void ResetTraceAreaAfterCopy(FacilityAttachment& attachment)
{
    FacilityControl* control = TraceBufferControl(attachment);
    uint8_t* stda = TraceBufferStda(attachment);
    StdaHeader* header = TraceBufferStdaHeader(attachment);
    uint16_t start = header->start;
    header->nextWrite = static_cast<uint16_t>(start + STDA_EMPTY_MARK_SIZE);
    header->oldestRecord = header->nextWrite;
    header->wrapEnd = 0;
    header->flags = 0;
    header->overwritten = 0;
    header->firstSequence = control->nextSequence;
    header->nextSequence = control->nextSequence;
    memset(stda + start, 0, STDA_EMPTY_MARK_SIZE);
    control->areaRecords = 0;
}

void RepairTraceArea(FacilityAttachment& attachment)
{
    FacilityControl* control = TraceBufferControl(attachment);
    uint8_t* stda = TraceBufferStda(attachment);
    StdaHeader* header = TraceBufferStdaHeader(attachment);
    uint64_t nextSequence = control->nextSequence;
    uint64_t firstSequence = header->firstSequence;
    if (firstSequence > nextSequence) {
        // Nothing left to say how many were lost; the count starts again here.
        firstSequence = nextSequence;
    }
    control->recordsOverwritten += control->areaRecords;
    control->areaRecords = 0;
    control->repairs++;

    StdaHeader fresh = EmptyStdaHeader(TraceBufferStdaSize(attachment));
    fresh.overwritten = static_cast<uint32_t>(nextSequence - firstSequence);
    fresh.firstSequence = firstSequence;
    fresh.nextSequence = nextSequence;
    memcpy(header, &fresh, sizeof fresh);
    memset(stda + fresh.start, 0, STDA_EMPTY_MARK_SIZE);
}

void RecoverTraceArea(FacilityAttachment& attachment)
{
    // Runs that other writers copy are records once committed; one that is not (its writer
    // stopped) leaves the area unreadable.
    if (SettleAreaReservations(attachment) != FACILITY_OK) {
        RepairTraceArea(attachment);
        return;
    }
    FacilityControl* control = TraceBufferControl(attachment);
    uint8_t* stda = TraceBufferStda(attachment);
    StdaHeader header;
    memcpy(&header, stda, sizeof header);
    RecordChain walk;
    if (!AreStdaOffsetsValid(header, TraceBufferStdaSize(attachment)) ||
        !WalkTraceArea(stda, header, walk)) {
        RepairTraceArea(attachment);
        return;
    }
    // Before a wrap nothing is written over the mark at start.
    static const uint8_t emptyMark[STDA_EMPTY_MARK_SIZE] = {0, 0, 0, 0, 0};
    if ((header.flags & STDA_FLAG_WRAPPED) == 0 &&
        memcmp(stda + header.start, emptyMark, sizeof emptyMark) != 0) {
        RepairTraceArea(attachment);
        return;
    }
    // The dead writer may have freed space without counting it, or taken a sequence number
    // without publishing its record. What the area holds decides: a number given out behind
    // the newest record is taken back, so that sequence numbers stay consecutive, and what is
    // missing before the oldest counts as overwritten.
    uint64_t nextSequence = control->nextSequence;
    uint64_t lost;
    if (walk.records > 0) {
        if (walk.lastSequence >= nextSequence || walk.firstSequence < header.firstSequence) {
            RepairTraceArea(attachment);
            return;
        }
        nextSequence = walk.lastSequence + 1;
        lost = walk.firstSequence - header.firstSequence;
    } else {
        if (header.firstSequence > nextSequence) {
            RepairTraceArea(attachment);
            return;
        }
        lost = nextSequence - header.firstSequence;
    }
    if (static_cast<uint32_t>(lost) > header.overwritten) {
        control->recordsOverwritten += static_cast<uint32_t>(lost) - header.overwritten;
    }
    StdaHeader* shared = TraceBufferStdaHeader(attachment);
    shared->overwritten = static_cast<uint32_t>(lost);
    shared->nextSequence = nextSequence;
    control->nextSequence = nextSequence;
    control->areaRecords = walk.records;
}

void SettleOverwrittenCount(FacilityAttachment& attachment)
{
    FacilityControl* control = TraceBufferControl(attachment);
    const BlockRingControl* ring = TraceBufferRing(attachment);
    uint64_t elsewhere = control->recordsCopied + control->areaRecords + ring->recordsDelivered +
                         ring->recordsDropped + ring->recordsInBlocks +
                         ClaimedRecords(attachment);
    // Counts that another process broke beyond that are left as they are.
    if (elsewhere <= control->nextSequence) {
        control->recordsOverwritten = control->nextSequence - elsewhere;
    }
}
