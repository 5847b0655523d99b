// The synchronous reader's registration inside the buffer: the robust reader lock it holds.
// All calls with the buffer's lock held.
#pragma once

#include "tracefacility/facility.h"

// True when a registered reader holds the reader lock. A reader found dead (its lock's holder
// ended, also by SIGKILL) is registered no more: its registration is cleared here.
bool IsSynchronousReaderAlive(FacilityAttachment& attachment);

// Makes the calling thread the buffer's reader: FACILITY_READER_BUSY when a live one holds the
// lock, FACILITY_CORRUPT when the lock cannot be had any more.
FacilityResult TakeReaderLock(FacilityAttachment& attachment);

// Ends the calling thread's registration in the buffer.
FacilityResult ReleaseReaderLock(FacilityAttachment& attachment);
