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

// What a write into the blocks did, for the wake rule below.
constexpr uint32_t BLOCK_WRITE_SEALED = 1; // it completed a block
constexpr uint32_t BLOCK_WRITE_BEGUN = 2;  // it put the first record into the filling block

// Under the lock, after a write into the blocks: true when the reader, waiting as the ring's
// readerWaiting says, must be woken for what the write did (`done`: BLOCK_WRITE_*), with
// `completeBlocks` complete blocks in the ring now. The word is then cleared, so that the
// writers after this one leave the wake to it: one wake call per sleep. (A writer killed
// before its wake leaves the reader to its own time-out.)
bool TakeReaderWake(FacilityAttachment& attachment, uint32_t done, uint32_t completeBlocks);

// The reader's own: marks it awake in the ring, once a wait has ended, so that writers stop
// waking it before it has looked again.
void MarkReaderAwake(FacilityAttachment& attachment);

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
