// Removing the system trace buffer. It is marked removed inside first, so that processes still
// attached notice at their next call, and everyone waiting on it is woken; then its name goes.
// The mark needs no lock: it only ever tells those who come later that the buffer is gone, and
// a buffer whose lock is held for good (a stopped or wedged holder) must be removable too.
#include "tracefacility/internal/facilityerrors.h"
#include "tracefacility/internal/futex.h"
#include "tracefacility/internal/layout.h"
#include "tracefacility/internal/mapobject.h"
#include "tracefacility/internal/readerwake.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sets or clears the removed mark of a mapped buffer; setting it wakes the waiters on its lock
// and the reader, whose waits then end on it.
void MarkRemoved(FacilityAttachment& attachment, uint32_t removed)
{
    FacilityControl* control = TraceBufferControl(attachment);
    __atomic_store_n(&control->removed, removed, __ATOMIC_SEQ_CST);
    if (removed != 0) {
        WakeWord(&control->lockWord, INT_MAX);
        WakeSynchronousReader(attachment, true);
    }
}

// Marks the buffer open on `fd` removed and unlinks its name. An object that is not a valid
// buffer (a definition that died half-way, a layout of another version) has no one to tell and
// is only unlinked.
FacilityResult MarkAndUnlink(int fd, int* errnoOut)
{
    struct stat facts;
    if (fstat(fd, &facts) != 0) {
        return FacilityResultFromErrno(errno, errnoOut);
    }
    // Only its owner or root may remove it (shared memory lives in a sticky directory);
    // refusing here keeps the mark from being set on a buffer that then stays.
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
    bool marked = result == FACILITY_OK;
    if (marked) {
        MarkRemoved(attachment, 1);
    }
    result = FACILITY_OK;
    if (shm_unlink(SYSTEM_TRACE_BUFFER_NAME) != 0) {
        result = FacilityResultFromErrno(errno, errnoOut);
        if (marked) {
            // It stays defined, so its users must not think it gone; the unlink failure is the
            // one reported.
            MarkRemoved(attachment, 0);
        }
    }
    DetachTraceBuffer(attachment);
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
