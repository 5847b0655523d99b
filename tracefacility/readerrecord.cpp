#include "tracefacility/internal/readerrecord.h"

#include "tracefacility/clock.h"
#include "tracefacility/internal/layout.h"
#include "tracefacility/internal/lock.h"
#include "tracefacility/internal/threadlook.h"

#include <cerrno>
#include <csignal>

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

// How long a reader found alive by a full look (its /proc stat read) is taken as the same
// thread: a write then only asks whether the thread id is still in use, which shows a reader
// that died and was reaped at once. A dead reader not yet reaped, or a thread id taken over by
// another thread, is seen by the first full look after it. A full look costs tens of
// microseconds, and at the kernel's rates blocks begin and complete tens of thousands of
// times a second.
constexpr uint64_t READER_RELOOK_NS = 10000000;

// True when the reader recorded as (tid, startTime) is gone.
static bool IsReaderGone(FacilityAttachment& attachment, uint32_t tid, uint64_t startTime)
{
    uint64_t now = MonotonicNanoseconds();
    if (attachment.readerSeenTid == tid && attachment.readerSeenStartTime == startTime &&
        now - attachment.readerSeenAt < READER_RELOOK_NS) {
        return kill(static_cast<pid_t>(tid), 0) != 0 && errno == ESRCH;
    }
    if (LookAtThread(tid, startTime).gone) {
        attachment.readerSeenTid = 0;
        return true;
    }
    attachment.readerSeenTid = tid;
    attachment.readerSeenStartTime = startTime;
    attachment.readerSeenAt = now;
    return false;
}

void ClearReaderIfGone(FacilityAttachment& attachment, uint32_t tid, uint64_t startTime)
{
    if (tid == 0 || tid == CurrentThreadId() || !attachment.threadIdsShared ||
        !IsReaderGone(attachment, tid, startTime)) {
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
