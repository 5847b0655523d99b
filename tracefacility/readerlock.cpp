#include "tracefacility/readerlock.h"

#include "tracefacility/layout.h"

#include <cerrno>
#include <unistd.h>

// Clears the registration that the reader lock no longer backs.
static void ClearReader(BlockRingControl* ring)
{
    ring->readerPid = 0;
    ring->readerWaiting = READER_NOT_WAITING;
}

bool IsSynchronousReaderAlive(FacilityAttachment& attachment)
{
    BlockRingControl* ring = TraceBufferRing(attachment);
    if (ring->readerPid == 0) {
        return false;
    }
    pthread_mutex_t* lock = &ring->readerLock;
    int rc = pthread_mutex_trylock(lock);
    if (rc == EBUSY) {
        return true;
    }
    if (rc == EOWNERDEAD) {
        // Made consistent so that the next reader can take it; should that fail, the unlock
        // below leaves it unrecoverable, which TakeReaderLock reports.
        (void)pthread_mutex_consistent(lock);
    }
    if (rc == 0 || rc == EOWNERDEAD) {
        // Fails only for a lock this thread does not hold, and it holds this one.
        (void)pthread_mutex_unlock(lock);
    }
    // Free, dead or broken: no reader stands behind the registration.
    ClearReader(ring);
    return false;
}

FacilityResult TakeReaderLock(FacilityAttachment& attachment)
{
    BlockRingControl* ring = TraceBufferRing(attachment);
    pthread_mutex_t* lock = &ring->readerLock;
    int rc = pthread_mutex_trylock(lock);
    if (rc == EOWNERDEAD) {
        rc = pthread_mutex_consistent(lock);
        if (rc != 0) {
            attachment.lastErrno = rc;
            (void)pthread_mutex_unlock(lock); // the first error is the one reported
            return FACILITY_SYSTEM_ERROR;
        }
    } else if (rc == EBUSY) {
        return FACILITY_READER_BUSY;
    } else if (rc == ENOTRECOVERABLE) {
        return FACILITY_CORRUPT;
    } else if (rc != 0) {
        attachment.lastErrno = rc;
        return FACILITY_SYSTEM_ERROR;
    }
    ring->readerPid = static_cast<uint32_t>(getpid());
    ring->readerWaiting = READER_NOT_WAITING;
    return FACILITY_OK;
}

FacilityResult ReleaseReaderLock(FacilityAttachment& attachment)
{
    BlockRingControl* ring = TraceBufferRing(attachment);
    ClearReader(ring);
    int rc = pthread_mutex_unlock(&ring->readerLock);
    if (rc != 0) {
        attachment.lastErrno = rc;
        return FACILITY_SYSTEM_ERROR;
    }
    return FACILITY_OK;
}
