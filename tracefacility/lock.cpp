// The lock word holds the holder's thread id, so a waiter can tell who holds it and whether that
// thread still exists; LOCK_WAITERS tells the holder to wake someone when it lets go. A holder
// keeps the lock for microseconds (one write of a few records), so a taker that finds it held
// first spins for a few microseconds and takes it over from user space as it comes free; only
// a taker that is still waiting then sets LOCK_WAITERS and sleeps on the futex, and only then
// does the holder's unlock go through the kernel. A taker that finds the lock free after a
// sleep sets LOCK_WAITERS itself, since it cannot know whether others still sleep. Nothing here
// trusts the word: whatever value it holds, a wait ends within its bound.
#include "tracefacility/internal/lock.h"

#include "tracefacility/clock.h"
#include "tracefacility/internal/areareset.h"
#include "tracefacility/internal/blockring.h"
#include "tracefacility/internal/futex.h"
#include "tracefacility/internal/layout.h"
#include "tracefacility/internal/spinpause.h"
#include "tracefacility/internal/threadlook.h"

namespace {

// A holder is looked at once it has kept the lock for a slice; a healthy one keeps it for
// microseconds.
constexpr uint64_t LOCK_SLICE_NS = 10000000;
constexpr uint64_t LOCK_BOUND_NS = FACILITY_LOCK_BOUND_MS * 1000000u;

// How often a taker looks at a held lock before it sleeps: some microseconds, longer than a
// write of a batch of records holds it.
constexpr int LOCK_SPIN_ROUNDS = 20000;

bool TakeFreeLock(uint32_t* word, uint32_t expected, uint32_t taken)
{
    return __atomic_compare_exchange_n(word, &expected, taken, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

// Looks at a held lock for a while and takes it when it comes free; false when it stayed held.
// A waiters bit found in a free word is kept: sleepers may be waiting for the holder's wake.
bool SpinForLock(uint32_t* word, uint32_t self)
{
    for (int round = 0; round < LOCK_SPIN_ROUNDS; round++) {
        PauseInSpin();
        uint32_t value = __atomic_load_n(word, __ATOMIC_RELAXED);
        if ((value & LOCK_HOLDER_MASK) == 0 &&
            TakeFreeLock(word, value, self | (value & LOCK_WAITERS))) {
            return true;
        }
    }
    return false;
}

// After taking over the lock of a holder that is gone: the ring first, since a record the dead
// writer published in a block moves the sequence number on, which the area's recount goes by.
void RecoverFromGoneHolder(FacilityAttachment& attachment)
{
    RecoverBlockRing(attachment);
    RecoverTraceArea(attachment);
    SettleOverwrittenCount(attachment);
}

FacilityResult GiveUp(FacilityAttachment& attachment, uint32_t holder, bool stopped,
                      uint64_t heldNs)
{
    attachment.lockHolder = holder;
    attachment.lockHolderProcess = ProcessOfThread(holder);
    attachment.lockHolderStopped = stopped;
    attachment.lockHeldMs = heldNs / 1000000u;
    return FACILITY_LOCK_HELD;
}

// The wait for a held lock.
FacilityResult WaitForLock(FacilityAttachment& attachment, uint32_t self)
{
    FacilityControl* control = TraceBufferControl(attachment);
    uint32_t* word = &control->lockWord;
    uint32_t holder = 0;     // the holder being waited out
    uint64_t heldSince = 0;  // since when this waiter has seen it hold the lock
    for (;;) {
        if (__atomic_load_n(&control->removed, __ATOMIC_RELAXED) != 0) {
            return FACILITY_NOT_DEFINED;
        }
        uint32_t value = __atomic_load_n(word, __ATOMIC_RELAXED);
        uint32_t owner = value & LOCK_HOLDER_MASK;
        if (owner == 0) {
            // Free; a lone waiters bit or stray bits are taken over with it.
            if (TakeFreeLock(word, value, self | LOCK_WAITERS)) {
                return FACILITY_OK;
            }
            continue;
        }
        if ((value & LOCK_WAITERS) == 0) {
            if (!__atomic_compare_exchange_n(word, &value, value | LOCK_WAITERS, false,
                                             __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
                continue;
            }
            value |= LOCK_WAITERS;
        }
        uint64_t now = MonotonicNanoseconds();
        if (owner != holder) {
            holder = owner;
            heldSince = now;
        }
        FutexWait waited = WaitOnWord(word, value, LOCK_SLICE_NS, &attachment.lastErrno);
        if (waited == FUTEX_WOKEN) {
            continue;
        }
        if (waited == FUTEX_FAILED) {
            return FACILITY_SYSTEM_ERROR;
        }
        // A slice passed, or a signal came, with the lock still held.
        ThreadLook look = {false, false};
        if (attachment.threadIdsShared) {
            look = LookAtThread(holder, 0);
        }
        // This thread never waits for a lock it holds: a word that names it is left over.
        if (look.gone || (holder == self && attachment.threadIdsShared)) {
            uint32_t current = __atomic_load_n(word, __ATOMIC_RELAXED);
            if ((current & LOCK_HOLDER_MASK) == holder &&
                TakeFreeLock(word, current, self | LOCK_WAITERS)) {
                RecoverFromGoneHolder(attachment);
                return FACILITY_OK;
            }
            continue;
        }
        // A stop does not wait out a holder that is stopped or has kept the lock for a whole
        // slice; one that lets go at once (the signal merely cut the wait short) is waited for.
        uint64_t held = MonotonicNanoseconds() - heldSince;
        bool stopRequested =
            attachment.watchStop && IsDescriptorReadable(attachment.stopDescriptor);
        if (held >= LOCK_BOUND_NS || (stopRequested && (look.stopped || held >= LOCK_SLICE_NS))) {
            return GiveUp(attachment, holder, look.stopped, held);
        }
    }
}

} // namespace

FacilityResult LockTraceBuffer(FacilityAttachment& attachment)
{
    uint32_t self = CurrentThreadId();
    uint32_t* word = &TraceBufferControl(attachment)->lockWord;
    if (TakeFreeLock(word, 0, self) || SpinForLock(word, self)) {
        return FACILITY_OK;
    }
    return WaitForLock(attachment, self);
}

FacilityResult UnlockTraceBuffer(FacilityAttachment& attachment)
{
    uint32_t* word = &TraceBufferControl(attachment)->lockWord;
    uint32_t self = CurrentThreadId();
    uint32_t value = self;
    while (!__atomic_compare_exchange_n(word, &value, 0, false, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED)) {
        if ((value & LOCK_HOLDER_MASK) != self) {
            return FACILITY_CORRUPT;
        }
    }
    if ((value & LOCK_WAITERS) != 0) {
        WakeWord(word, 1);
    }
    return FACILITY_OK;
}

FacilityResult LockDefinedTraceBuffer(FacilityAttachment& attachment, bool followRedefinition)
{
    // Two rounds: the buffer attached may be gone, and the next one found may be gone as well.
    for (int round = 0; round < 2; round++) {
        if (attachment.mapping == nullptr) {
            FacilityResult result = AttachTraceBuffer(attachment);
            if (result != FACILITY_OK) {
                return result;
            }
        }
        FacilityResult result = LockTraceBuffer(attachment);
        if (result == FACILITY_OK) {
            if (TraceBufferControl(attachment)->removed == 0) {
                return FACILITY_OK;
            }
            result = UnlockTraceBuffer(attachment);
            if (result == FACILITY_OK) {
                result = FACILITY_NOT_DEFINED;
            }
            DetachTraceBuffer(attachment);
        } else if (result == FACILITY_NOT_DEFINED) {
            DetachTraceBuffer(attachment);
        }
        if (result != FACILITY_NOT_DEFINED || !followRedefinition) {
            return result;
        }
    }
    return FACILITY_NOT_DEFINED;
}
