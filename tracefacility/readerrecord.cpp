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

// The last full look that found a reader alive, shared by every attachment of the process:
// what it tells is of the thread, not of the attachment, and a process that writes through
// many attachments (one per reader of the kernel's ring buffers) then looks once per period,
// not once per attachment. A sequence word guards the three fields: odd while they are being
// stored, so that a look that races with a store is taken for no look and made again.
static uint32_t seenSequence;
static uint32_t seenTid;
static uint64_t seenStartTime;
static uint64_t seenAt;
static uint64_t fullLooks;

uint64_t ReaderFullLooks()
{
    return __atomic_load_n(&fullLooks, __ATOMIC_RELAXED);
}

// True when (tid, startTime) was found alive by a full look less than READER_RELOOK_NS ago.
static bool WasSeenAliveLately(uint32_t tid, uint64_t startTime, uint64_t now)
{
    uint32_t before = __atomic_load_n(&seenSequence, __ATOMIC_ACQUIRE);
    if ((before & 1) != 0) {
        return false;
    }
    // Acquire loads: the second look at the sequence comes after them, and a field stored by
    // a later store brings that store's odd sequence with it.
    uint32_t lastTid = __atomic_load_n(&seenTid, __ATOMIC_ACQUIRE);
    uint64_t lastStartTime = __atomic_load_n(&seenStartTime, __ATOMIC_ACQUIRE);
    uint64_t lastAt = __atomic_load_n(&seenAt, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&seenSequence, __ATOMIC_RELAXED) != before) {
        return false;
    }
    return lastTid == tid && lastStartTime == startTime && now - lastAt < READER_RELOOK_NS;
}

// Stores what a full look found; a store that meets another one under way leaves it to that.
static void NoteSeen(uint32_t tid, uint64_t startTime, uint64_t at)
{
    uint32_t sequence = __atomic_load_n(&seenSequence, __ATOMIC_RELAXED);
    if ((sequence & 1) != 0 ||
        !__atomic_compare_exchange_n(&seenSequence, &sequence, sequence + 1, false,
                                     __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        return;
    }
    // Release stores: whoever reads one of them also sees the odd sequence stored before it.
    __atomic_store_n(&seenTid, tid, __ATOMIC_RELEASE);
    __atomic_store_n(&seenStartTime, startTime, __ATOMIC_RELEASE);
    __atomic_store_n(&seenAt, at, __ATOMIC_RELEASE);
    __atomic_store_n(&seenSequence, sequence + 2, __ATOMIC_RELEASE);
}

// True when the reader recorded as (tid, startTime) is gone.
static bool IsReaderGone(uint32_t tid, uint64_t startTime)
{
    uint64_t now = MonotonicNanoseconds();
    if (WasSeenAliveLately(tid, startTime, now)) {
        return kill(static_cast<pid_t>(tid), 0) != 0 && errno == ESRCH;
    }
    __atomic_fetch_add(&fullLooks, 1, __ATOMIC_RELAXED);
    if (LookAtThread(tid, startTime).gone) {
        NoteSeen(0, 0, 0);
        return true;
    }
    NoteSeen(tid, startTime, now);
    return false;
}

void ClearReaderIfGone(FacilityAttachment& attachment, uint32_t tid, uint64_t startTime)
{
    if (tid == 0 || tid == CurrentThreadId() || !attachment.threadIdsShared ||
        !IsReaderGone(tid, startTime)) {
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
