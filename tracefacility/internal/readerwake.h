// The synchronous reader's name, and how writers wake it.
#pragma once

#include "tracefacility/facility.h"

#include <cstdint>

// Binds a new socket to SYNCHRONOUS_READER_NAME: FACILITY_READER_BUSY when another socket
// holds the name.
FacilityResult BindReaderName(int* socketOut, int* errnoOut);

// The value of the reader's wake word now: read before the reader lets go of the lock, it is
// what WaitForReaderWake waits on.
uint32_t ReaderWakeCount(const FacilityAttachment& attachment);

// Tells the reader of an attached buffer to look at the ring again (`everyone`: every process
// that waits on the word). Never fails: a reader that is not there has nothing to miss.
void WakeSynchronousReader(FacilityAttachment& attachment, bool everyone);

enum ReaderWake {
    READER_WOKEN,       // a writer's wake arrived
    READER_TIMED_OUT,   // the time-out passed
    READER_INTERRUPTED, // a signal handler ran, or the wake descriptor is readable
    READER_WAIT_FAILED, // the wait failed (errno in *errnoOut)
};

// Waits until the reader's wake word moves on from `seen` or `wakeDescriptor` (-1: none) is
// readable, for timeoutNs nanoseconds, or without a time limit when `indefinite`.
ReaderWake WaitForReaderWake(FacilityAttachment& attachment, uint32_t seen, int wakeDescriptor,
                             bool indefinite, uint64_t timeoutNs, int* errnoOut);
