#include "tracefacility/internal/readerrecord.h"

#include "tracefacility/internal/layout.h"
#include "tracefacility/internal/lock.h"
#include "tracefacility/internal/threadlook.h"

// Clears the registration that no live thread backs.
static void ClearReader(BlockRingControl* ring)
{
    ring->readerPid = 0;
    ring->readerTid = 0;
    ring->readerStartTime = 0;
    __atomic_store_n(&ring->readerWaiting, READER_NOT_WAITING, __ATOMIC_RELAXED);
}

bool IsSynchronousReaderRecorded(const FacilityAttachment& attachment)
{
    return TraceBufferRing(attachment)->readerTid != 0;
}

bool IsSynchronousReaderAlive(FacilityAttachment& attachment)
{
    BlockRingControl* ring = TraceBufferRing(attachment);
    uint32_t tid = ring->readerTid;
    if (tid == 0) {
        if (ring->readerPid != 0) {
            ClearReader(ring); // half a registration is none
        }
        return false;
    }
    if (tid == CurrentThreadId() || !attachment.threadIdsShared) {
        return true;
    }
    if (LookAtThread(tid, ring->readerStartTime).gone) {
        ClearReader(ring);
        return false;
    }
    return true;
}

void ClearReaderIfGone(FacilityAttachment& attachment, uint32_t tid, uint64_t startTime)
{
    if (tid == 0 || tid == CurrentThreadId() || !attachment.threadIdsShared ||
        !LookAtThread(tid, startTime).gone) {
        return;
    }
    // Without the lock the record stays; the next block asks again.
    if (LockTraceBuffer(attachment) != FACILITY_OK) {
        return;
    }
    BlockRingControl* ring = TraceBufferRing(attachment);
    if (ring->readerTid == tid && ring->readerStartTime == startTime) {
        ClearReader(ring);
    }
    (void)UnlockTraceBuffer(attachment); // a lock word overwritten meanwhile is left as it is
}

FacilityResult TakeReaderRecord(FacilityAttachment& attachment)
{
    BlockRingControl* ring = TraceBufferRing(attachment);
    if (ring->readerTid != CurrentThreadId() && IsSynchronousReaderAlive(attachment)) {
        return FACILITY_READER_BUSY;
    }
    ring->readerTid = CurrentThreadId();
    ring->readerPid = CurrentProcessId();
    ring->readerStartTime = CurrentThreadStartTime();
    __atomic_store_n(&ring->readerWaiting, READER_NOT_WAITING, __ATOMIC_RELAXED);
    return FACILITY_OK;
}

void ReleaseReaderRecord(FacilityAttachment& attachment)
{
    BlockRingControl* ring = TraceBufferRing(attachment);
    if (ring->readerTid == CurrentThreadId()) {
        ClearReader(ring);
    }
}
