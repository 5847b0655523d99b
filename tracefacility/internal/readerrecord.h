// The synchronous reader's registration inside the buffer: the thread recorded in the ring.
// All calls but ClearReaderIfGone with the buffer's lock held.
#pragma once

#include "tracefacility/facility.h"

// True when a reader is registered: what every write asks, without a system call.
bool IsSynchronousReaderRecorded(const FacilityAttachment& attachment);

// True when a registered reader's thread is alive: kill(tid, 0), and /proc where it shows the
// thread, so that a zombie, or another thread that got the dead reader's id, is not taken for
// it. A reader found dead (also when it was killed) is registered no more: its registration is
// cleared here. Asked when a block is completed or begun, at registration and by the status.
bool IsSynchronousReaderAlive(FacilityAttachment& attachment);

// Without the lock: asks whether the reader that was recorded as thread `tid`, started at
// `startTime`, still lives, and, when it is gone, clears its registration under the lock
// unless another reader has registered meanwhile. What a writer does after it completed or
// began a block, so that the lock is not held while /proc is read.
void ClearReaderIfGone(FacilityAttachment& attachment, uint32_t tid, uint64_t startTime);

// Full looks at a reader's thread (its /proc stat read) that ClearReaderIfGone made in this
// process so far, by all its attachments together: how a test sees that they share them.
uint64_t ReaderFullLooks();

// Records the calling thread as the buffer's reader: FACILITY_READER_BUSY when another live
// one is recorded.
FacilityResult TakeReaderRecord(FacilityAttachment& attachment);

// Ends the calling thread's registration in the buffer (another's is left as it is).
void ReleaseReaderRecord(FacilityAttachment& attachment);
