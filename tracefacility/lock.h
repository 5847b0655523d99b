// The buffer's process-shared robust lock, taken around every look at the shared state.
#pragma once

#include "tracefacility/facility.h"

// Takes the lock of an attached buffer. When its holder died, the state it left is checked and
// repaired before the lock is made consistent again, so a killed writer never wedges others.
FacilityResult LockTraceBuffer(FacilityAttachment& attachment);

// Lets the lock go.
FacilityResult UnlockTraceBuffer(FacilityAttachment& attachment);

// Attaches when needed and takes the lock of the buffer that is defined now. A buffer found
// removed is detached; with `followRedefinition` the one defined after it is attached instead,
// otherwise FACILITY_NOT_DEFINED is returned.
FacilityResult LockDefinedTraceBuffer(FacilityAttachment& attachment, bool followRedefinition);
