// Share modes on Linux.
//
// OS/2 promises: an open that denies write fails with ERROR_SHARING_VIOLATION while another
// open of the file may write, and an open that may write fails while another denies write;
// likewise for read. Linux has no share modes, and its advisory locks are not tied to opens.
// Open-file-description locks are: each open holds its own, they ignore the holder's other
// locks, and they vanish when the open's last descriptor is closed, also when the process is
// killed. So every open records what it does on marker bytes far beyond any data, one marker
// in each of four ranges that applies (has read, has write, denies read, denies write), and
// then asks whether any other open holds a marker in the range that conflicts with it. Marking
// before asking means two conflicting opens at the same instant both fail, never both succeed.
#include "platform/internal/sharemode.h"

#include "platform/internal/errors.h"
#include "platform/os2error.h"

#include <cerrno>
#include <fcntl.h>

namespace {

// The marker ranges, in the order they lie above SHARE_MARKER_BASE.
enum ShareRange { RANGE_HAS_READ, RANGE_HAS_WRITE, RANGE_DENIES_READ, RANGE_DENIES_WRITE };

constexpr off_t SHARE_MARKER_BASE = 1LL << 62; // far beyond any file's data
constexpr off_t SHARE_SLOTS_PER_RANGE = 1024;  // opens of one file that one range can hold

// The first byte of a range.
off_t RangeStart(ShareRange range)
{
    return SHARE_MARKER_BASE + static_cast<off_t>(range) * SHARE_SLOTS_PER_RANGE;
}

// True when the file system does not provide open-file-description locks.
bool LocksUnsupported(int err)
{
    return err == EINVAL || err == ENOLCK || err == EOPNOTSUPP;
}

// Result of placing one marker.
enum MarkResult { MARK_PLACED, MARK_UNSUPPORTED, MARK_FAILED };

// Places the open's marker in the first free slot of `range`. A read lock shares a slot with
// other read locks; a write-only open must use a write lock, which needs a slot of its own.
MarkResult PlaceMarker(int fd, ShareRange range, short lockType, APIRET* rc)
{
    for (off_t slot = 0; slot < SHARE_SLOTS_PER_RANGE; slot++) {
        struct flock marker = {};
        marker.l_type = lockType;
        marker.l_whence = SEEK_SET;
        marker.l_start = RangeStart(range) + slot;
        marker.l_len = 1;
        if (fcntl(fd, F_OFD_SETLK, &marker) == 0) {
            return MARK_PLACED;
        }
        if (errno == EAGAIN || errno == EACCES) {
            continue;
        }
        if (LocksUnsupported(errno)) {
            return MARK_UNSUPPORTED;
        }
        *rc = Os2ErrorFromErrno(errno, ERROR_SHARING_VIOLATION);
        return MARK_FAILED;
    }
    // Every slot is held by another open: the file has as many opens as it can track.
    *rc = ERROR_TOO_MANY_OPEN_FILES;
    return MARK_FAILED;
}

// Asks whether any other open holds a marker in `range`. A write-lock probe conflicts with
// every lock there, and the probe never sees this open's own markers.
APIRET ProbeRange(int fd, ShareRange range, bool* held)
{
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = RangeStart(range);
    probe.l_len = SHARE_SLOTS_PER_RANGE;
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0) {
        return Os2ErrorFromErrno(errno, ERROR_SHARING_VIOLATION);
    }
    *held = probe.l_type != F_UNLCK;
    return NO_ERROR;
}

} // namespace

APIRET ClaimShareMode(int fd, const ShareClaim& claim)
{
    int statusFlags = fcntl(fd, F_GETFL);
    if (statusFlags < 0) {
        return Os2ErrorFromErrno(errno, ERROR_INVALID_HANDLE);
    }
    // A read lock needs a readable descriptor and a write lock a writable one.
    short lockType = (statusFlags & O_ACCMODE) == O_WRONLY ? F_WRLCK : F_RDLCK;

    const bool marks[4] = {claim.hasRead, claim.hasWrite, claim.deniesRead, claim.deniesWrite};
    for (int range = RANGE_HAS_READ; range <= RANGE_DENIES_WRITE; range++) {
        if (!marks[range]) {
            continue;
        }
        APIRET rc = NO_ERROR;
        MarkResult result = PlaceMarker(fd, static_cast<ShareRange>(range), lockType, &rc);
        if (result == MARK_UNSUPPORTED) {
            // Without these locks share modes cannot be held; the open goes ahead without
            // them rather than failing on such a file system.
            return NO_ERROR;
        }
        if (result == MARK_FAILED) {
            return rc;
        }
    }

    // Each marker of this open against the range of the markers it cannot live with.
    struct ConflictCheck {
        bool applies;         // this open has the marker
        ShareRange opposite;  // markers of other opens that conflict with it
    };
    const ConflictCheck checks[4] = {
        {claim.hasWrite, RANGE_DENIES_WRITE},
        {claim.deniesWrite, RANGE_HAS_WRITE},
        {claim.hasRead, RANGE_DENIES_READ},
        {claim.deniesRead, RANGE_HAS_READ},
    };
    for (const ConflictCheck& check : checks) {
        if (!check.applies) {
            continue;
        }
        bool held = false;
        APIRET rc = ProbeRange(fd, check.opposite, &held);
        if (rc != NO_ERROR) {
            return rc;
        }
        if (held) {
            return ERROR_SHARING_VIOLATION;
        }
    }
    return NO_ERROR;
}
