// DosSetRelMaxFH: the number of file handles the process may have.
//
// OS/2 promises: the process's handle limit grows (or shrinks) by the requested amount, and
// the call reports the new limit. Linux keeps the limit as RLIMIT_NOFILE, a soft value that
// any process may move up to a hard value, which only a privileged process may raise. The
// soft limit is moved by the request; when that passes the hard limit the hard limit is raised
// too where permitted, and otherwise the soft limit stops at the hard one. OS/2 grants the
// handles to any process, so lack of privilege is not a failure.
#include "platform/doscalls.h"
#include "platform/errors.h"
#include "platform/faultpoint.h"

#include <cerrno>
#include <cstdint>
#include <sys/resource.h>

namespace {

constexpr rlim_t MINIMUM_HANDLE_LIMIT = 20; // OS/2's own starting number of handles

// The soft limit asked for: the current one moved by `request`, never below the minimum.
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
    return current + static_cast<rlim_t>(request);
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
