// The synchronous reader's socket: its registration by name, and how writers wake it.
#pragma once

#include "tracefacility/facility.h"

#include <cstdint>

// Binds a new socket to SYNCHRONOUS_READER_NAME: FACILITY_READER_BUSY when another socket
// holds the name.
FacilityResult BindReaderName(int* socketOut, int* errnoOut);

// Tells the registered reader to look at the ring again. A reader that is not there, or whose
// socket is full (it will look anyway), is no failure; nothing is reported.
void WakeSynchronousReader();

enum ReaderWake {
    READER_WOKEN,       // a writer's wake arrived (or anyone's: the reader looks again)
    READER_TIMED_OUT,   // the time-out passed
    READER_INTERRUPTED, // a signal handler ran, or the wake descriptor is readable
    READER_WAIT_FAILED, // poll failed (errno in *errnoOut)
};

// Waits on the reader's socket and on `wakeDescriptor` (-1: none) for timeoutNs nanoseconds,
// or without a time limit when `indefinite`. Drains the wakes that have arrived.
ReaderWake WaitForReaderWake(int socket, int wakeDescriptor, bool indefinite,
                             uint64_t timeoutNs, int* errnoOut);
