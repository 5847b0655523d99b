#include "tracefacility/lock.h"

#include "tracefacility/areareset.h"
#include "tracefacility/blockring.h"
#include "tracefacility/layout.h"

#include <cerrno>

FacilityResult LockTraceBuffer(FacilityAttachment& attachment)
{
    pthread_mutex_t* lock = &TraceBufferControl(attachment)->lock;
    int rc = pthread_mutex_lock(lock);
    if (rc == 0) {
        return FACILITY_OK;
    }
    if (rc == EOWNERDEAD) {
        // The ring first: a record the dead writer published in a block moves the sequence
        // number on, which the area's recount then goes by.
        RecoverBlockRing(attachment);
        RecoverTraceArea(attachment);
        rc = pthread_mutex_consistent(lock);
        if (rc != 0) {
            attachment.lastErrno = rc;
            (void)pthread_mutex_unlock(lock); // the first error is the one reported
            return FACILITY_SYSTEM_ERROR;
        }
        return FACILITY_OK;
    }
    if (rc == ENOTRECOVERABLE) {
        return FACILITY_CORRUPT;
    }
    attachment.lastErrno = rc;
    return FACILITY_SYSTEM_ERROR;
}

FacilityResult UnlockTraceBuffer(FacilityAttachment& attachment)
{
    int rc = pthread_mutex_unlock(&TraceBufferControl(attachment)->lock);
    if (rc != 0) {
        attachment.lastErrno = rc;
        return FACILITY_SYSTEM_ERROR;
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
        if (result != FACILITY_OK) {
            return result;
        }
        if (TraceBufferControl(attachment)->removed == 0) {
            return FACILITY_OK;
        }
        result = UnlockTraceBuffer(attachment);
        DetachTraceBuffer(attachment);
        if (result != FACILITY_OK) {
            return result;
        }
        if (!followRedefinition) {
            return FACILITY_NOT_DEFINED;
        }
    }
    return FACILITY_NOT_DEFINED;
}
