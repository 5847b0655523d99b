// What keltrace status shows, read under the lock so that the numbers belong together.
#include "tracefacility/internal/blockring.h"
#include "tracefacility/internal/layout.h"
#include "tracefacility/internal/lock.h"
#include "tracefacility/internal/readerrecord.h"

#include <cstring>

// When the lock cannot be taken, `status` is left untouched. Otherwise it is filled completely,
// and the result is that of letting go of the lock, so a failure there can come with filled
// numbers.
FacilityResult ReadTraceBufferStatus(FacilityAttachment& attachment, FacilityStatus& status)
{
    FacilityResult result = LockDefinedTraceBuffer(attachment, true);
    if (result != FACILITY_OK) {
        return result;
    }
    const FacilityControl* control = TraceBufferControl(attachment);
    // The header is copied once, and the fields below come from that copy.
    StdaHeader header;
    memcpy(&header, TraceBufferStda(attachment), sizeof header);
    status.stdaSize = TraceBufferStdaSize(attachment);
    status.start = header.start;
    status.end = header.end;
    status.nextWrite = header.nextWrite;
    // Each write moves nextSequence on by its number of records, so it serves as the count.
    // Records reserved but still being copied are included.
    status.recordsWritten = control->nextSequence;
    status.recordsOverwritten = control->recordsOverwritten;
    status.recordsCopied = control->recordsCopied;
    status.copies = control->copies;
    status.owner = attachment.owner;
    status.group = attachment.group;
    status.mode = attachment.mode;
    status.oldestRecord = header.oldestRecord;
    status.wrapEnd = header.wrapEnd;
    status.flags = header.flags;
    status.areaRecords = control->areaRecords;
    status.areaOverwritten = header.overwritten;
    status.repairs = control->repairs;

    const BlockRingControl* ring = TraceBufferRing(attachment);
    // Asked once, so that both reader fields agree. The ring may still name a reader that has
    // died; it is then shown as pid 0 and not waiting.
    bool alive = IsSynchronousReaderAlive(attachment);
    status.readerPid = alive ? ring->readerPid : 0;
    status.readerWaiting =
        alive && __atomic_load_n(&ring->readerWaiting, __ATOMIC_RELAXED) != READER_NOT_WAITING;
    status.blockCount = attachment.blockCount;
    status.blockSize = attachment.blockSize;
    status.flushPeriodMs = attachment.flushPeriodMs;
    RingState state;
    // Shown as it is, also when broken: the next writer or reader repairs it.
    (void)ReadRingState(attachment, state);
    status.fillingBlock = state.fillingBlock;
    status.fillingRecords = state.fillingRecords;
    status.fillingBytes = state.fillingBytes;
    status.completeBlocks = state.completeBlocks;
    // The block the reader copies now still holds its records until it is counted delivered.
    status.recordsInBlocks = ring->recordsInBlocks + ClaimedRecords(attachment);
    status.blocksDelivered = ring->blocksDelivered;
    status.recordsDelivered = ring->recordsDelivered;
    status.blocksDropped = ring->blocksDropped;
    status.recordsDropped = ring->recordsDropped;
    status.ringRepairs = ring->repairs;
    return UnlockTraceBuffer(attachment);
}
