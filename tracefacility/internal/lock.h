// The buffer's lock, taken around every look at the shared state: a futex word of the
// facility's own (layout.h). Waits for it are bounded and end on a stop request.
#pragma once

#include "tracefacility/facility.h"

// Takes the lock of an attached buffer. The uncontended path is one compare-and-swap. When it
// is held, waits on the futex in slices: a holder whose thread is gone (killed, or a word that
// names no thread) is replaced after the first slice, and the state it left is checked and
// repaired before the call returns, so a killed writer never wedges others. FACILITY_LOCK_HELD
// when one holder keeps it past FACILITY_LOCK_BOUND_MS, or past a slice once the attachment's
// stop descriptor is readable (at once when the holder is stopped); the holder is then in the
// attachment. FACILITY_NOT_DEFINED when the buffer is marked removed meanwhile.
FacilityResult LockTraceBuffer(FacilityAttachment& attachment);

// Lets the lock go and wakes one waiter. FACILITY_CORRUPT when the lock was no longer this
// thread's (its word was overwritten); it is then left as it is.
FacilityResult UnlockTraceBuffer(FacilityAttachment& attachment);

// Attaches when needed and takes the lock of the buffer that is defined now. A buffer found
// removed is detached; with `followRedefinition` the one defined after it is attached instead,
// otherwise FACILITY_NOT_DEFINED is returned.
FacilityResult LockDefinedTraceBuffer(FacilityAttachment& attachment, bool followRedefinition);
