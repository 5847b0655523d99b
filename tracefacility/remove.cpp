// Removing the system trace buffer. It is marked removed inside first, under the lock, so that
// processes still attached notice at their next call; then its name goes.
#include "tracefacility/facilityerrors.h"
#include "tracefacility/layout.h"
#include "tracefacility/lock.h"
#include "tracefacility/mapobject.h"
#include "tracefacility/readerwake.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sets or clears the removed mark of an attached buffer.
FacilityResult MarkRemoved(FacilityAttachment& attachment, uint32_t removed)
{
    FacilityResult result = LockTraceBuffer(attachment);
    if (result != FACILITY_OK) {
        return result;
    }
    TraceBufferControl(attachment)->removed = removed;
    return UnlockTraceBuffer(attachment);
}

// Marks the buffer open on `fd` removed and unlinks its name. An object that is not a valid
// buffer (a definition that died half-way) has no one to tell and is only unlinked.
FacilityResult MarkAndUnlink(int fd, int* errnoOut)
{
    struct stat facts;
    if (fstat(fd, &facts) != 0) {
        return FacilityResultFromErrno(errno, errnoOut);
    }
    // Only its owner may remove it (shared memory lives in a sticky directory); refusing here
    // keeps the mark from being set on a buffer that then stays.
    if (facts.st_uid != geteuid() && geteuid() != 0) {
        return FACILITY_ACCESS_DENIED;
    }
    FacilityAttachment attachment{};
    FacilityResult result = MapTraceBufferObject(fd, facts, attachment);
    if (result != FACILITY_OK && result != FACILITY_CORRUPT) {
        if (errnoOut != nullptr) {
            *errnoOut = attachment.lastErrno;
        }
        return result;
    }
    // A lock that cannot be had (left unrecoverable) keeps everyone out already; the name
    // goes all the same, so that a new buffer can be defined.
    bool marked = result == FACILITY_OK && MarkRemoved(attachment, 1) == FACILITY_OK;
    result = FACILITY_OK;
    if (shm_unlink(SYSTEM_TRACE_BUFFER_NAME) != 0) {
        result = FacilityResultFromErrno(errno, errnoOut);
        if (marked) {
            // It stays defined, so its users must not think it gone; the unlink failure is the
            // one reported.
            (void)MarkRemoved(attachment, 0);
        }
    }
    DetachTraceBuffer(attachment);
    if (marked && result == FACILITY_OK) {
        // A reader waiting for a block would otherwise wait for one that never comes.
        WakeSynchronousReader();
    }
    return result;
}

} // namespace

FacilityResult RemoveTraceBuffer(int* errnoOut)
{
    int fd = shm_open(SYSTEM_TRACE_BUFFER_NAME, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        return FacilityResultFromErrno(errno, errnoOut);
    }
    FacilityResult result = MarkAndUnlink(fd, errnoOut);
    if (close(fd) != 0 && result == FACILITY_OK) {
        result = FacilityResultFromErrno(errno, errnoOut);
    }
    return result;
}
