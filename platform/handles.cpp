// DosSetRelMaxFH: the number of file handles the process may have.
//
// OS/2 promises: the process's handle limit grows (or shrinks) by the requested amount, and
// the call reports the new limit; a program that asks for n more handles can then open n more
// files. Linux keeps the limit as RLIMIT_NOFILE, a soft value that any process may move up to a
// hard value, which only a privileged process may raise. It bounds descriptor numbers, and it
// counts descriptors that are no OS/2 handles at all: those this layer and the trace facility
// hold for themselves (an eventfd, the semaphores' sockets, the buffer's object while it is
// mapped). With a low soft limit those can take the room that the request was to make. So a
// raise gives at least the request on top of every descriptor open now and a reserve for the
// layer's own later ones; when that passes the hard limit the hard limit is raised too where
// permitted, and otherwise the soft limit stops at the hard one. OS/2 grants the handles to any
// process, so lack of privilege is not a failure.
#include "platform/doscalls.h"
#include "platform/internal/errors.h"
#include "platform/internal/faultpoint.h"

#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

namespace {

constexpr rlim_t MINIMUM_HANDLE_LIMIT = 20; // OS/2's own starting number of handles
// Descriptors the layer and the trace facility may open for themselves after a raise: the
// buffer's object while it is being mapped, a semaphore's socket, a listing of a directory.
constexpr rlim_t LAYER_DESCRIPTOR_RESERVE = 16;
// Without /proc, descriptors are counted by trying each number up to this bound.
constexpr rlim_t DESCRIPTOR_PROBE_LIMIT = 65536;

// How many descriptors the process has open: the entries of /proc/self/fd less the listing's
// own, or, without /proc, the numbers below the soft limit that are in use.
rlim_t OpenDescriptorCount(rlim_t softLimit)
{
    DIR* listing = opendir("/proc/self/fd");
    if (listing != nullptr) {
        rlim_t count = 0;
        while (struct dirent* entry = readdir(listing)) {
            if (entry->d_name[0] != '.') {
                count++;
            }
        }
        if (closedir(listing) != 0) {
            // The listing's descriptor is released either way; the count stands.
        }
        // The listing's own descriptor was among the entries.
        return count > 0 ? count - 1 : 0;
    }
    rlim_t bound = softLimit < DESCRIPTOR_PROBE_LIMIT ? softLimit : DESCRIPTOR_PROBE_LIMIT;
    rlim_t count = 0;
    for (rlim_t fd = 0; fd < bound; fd++) {
        if (fcntl(static_cast<int>(fd), F_GETFD) >= 0) {
            count++;
        }
    }
    return count;
}

// The soft limit asked for: the current one moved by `request`, never below the minimum. A
// raise leaves room for `request` descriptors beside all that are open and the layer's reserve.
rlim_t RequestedSoftLimit(rlim_t current, LONG request)
{
    if (current == RLIM_INFINITY) {
        return current;
    }
    if (request < 0) {
        rlim_t decrease = static_cast<rlim_t>(-static_cast<int64_t>(request));
        if (current < MINIMUM_HANDLE_LIMIT + decrease) {
            return current < MINIMUM_HANDLE_LIMIT ? current : MINIMUM_HANDLE_LIMIT;
        }
        return current - decrease;
    }
    rlim_t moved = current + static_cast<rlim_t>(request);
    if (request == 0) {
        return moved;
    }
    rlim_t needed = OpenDescriptorCount(current) + LAYER_DESCRIPTOR_RESERVE +
                    static_cast<rlim_t>(request);
    return needed > moved ? needed : moved;
}

} // namespace

APIRET DosSetRelMaxFH(PLONG pcbReqCount, PULONG pcbCurMaxFH)
{
    PLATFORM_FAULT_POINT(CALL_DosSetRelMaxFH);
    if (pcbReqCount == nullptr || pcbCurMaxFH == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return Os2ErrorFromErrno(errno, ERROR_INVALID_PARAMETER);
    }
    rlim_t wanted = RequestedSoftLimit(limit.rlim_cur, *pcbReqCount);
    struct rlimit changed = limit;
    changed.rlim_cur = wanted;
    if (wanted != RLIM_INFINITY && limit.rlim_max != RLIM_INFINITY && wanted > limit.rlim_max) {
        changed.rlim_max = wanted;
    }
    if (setrlimit(RLIMIT_NOFILE, &changed) != 0) {
        // Raising the hard limit needs privilege, and never passes the system's own maximum:
        // the best this process can have is the hard limit it has.
        if (errno != EPERM || changed.rlim_max == limit.rlim_max) {
            return Os2ErrorFromErrno(errno, ERROR_INVALID_PARAMETER);
        }
        changed.rlim_cur = limit.rlim_max;
        changed.rlim_max = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &changed) != 0) {
            return Os2ErrorFromErrno(errno, ERROR_INVALID_PARAMETER);
        }
    }
    *pcbCurMaxFH = changed.rlim_cur > UINT32_MAX ? UINT32_MAX : static_cast<ULONG>(changed.rlim_cur);
    return NO_ERROR;
}
