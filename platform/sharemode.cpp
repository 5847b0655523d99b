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
//
// The ranges lie so that the commonest opens cost one lock and one question. A reader that
// denies writing (a spool file read while nobody may change it) has its two markers on the
// two bytes where the has-read range, whose slots count down, meets the denies-write range,
// whose slots count up: one read lock places both. The ranges it must ask about, has write
// and denies read, lie side by side: one question covers both. A writer that denies writing
// asks about denies write and has write, side by side as well.
#include "platform/internal/sharemode.h"

#include "platform/internal/errors.h"
#include "platform/os2error.h"

#include <cerrno>
#include <fcntl.h>

namespace {

// The marker ranges, in the order they lie above SHARE_MARKER_BASE.
enum ShareRange {
    RANGE_HAS_READ,     // slot 0 at its top byte, next to RANGE_DENIES_WRITE's slot 0
    RANGE_DENIES_WRITE,
    RANGE_HAS_WRITE,
    RANGE_DENIES_READ,
    SHARE_RANGE_COUNT
};

constexpr off_t SHARE_MARKER_BASE = 1LL << 62; // far beyond any file's data
constexpr off_t SHARE_SLOTS_PER_RANGE = 1024;  // opens of one file that one range can hold

// The first byte of a range.
off_t RangeStart(ShareRange range)
{
    return SHARE_MARKER_BASE + static_cast<off_t>(range) * SHARE_SLOTS_PER_RANGE;
}

// The byte of slot `slot` of `range`.
off_t SlotByte(ShareRange range, off_t slot)
{
    if (range == RANGE_HAS_READ) {
        return RangeStart(range) + SHARE_SLOTS_PER_RANGE - 1 - slot;
    }
    return RangeStart(range) + slot;
}

// True when the file system does not provide open-file-description locks.
bool LocksUnsupported(int err)
{
    return err == EINVAL || err == ENOLCK || err == EOPNOTSUPP;
}

// Result of placing one marker.
enum MarkResult { MARK_PLACED, MARK_TAKEN, MARK_UNSUPPORTED, MARK_FAILED };

// Locks `length` bytes from `start` for the open; MARK_TAKEN when another open's lock is in
// the way.
MarkResult LockMarkerBytes(int fd, short lockType, off_t start, off_t length, APIRET* rc)
{
    struct flock marker = {};
    marker.l_type = lockType;
    marker.l_whence = SEEK_SET;
    marker.l_start = start;
    marker.l_len = length;
    if (fcntl(fd, F_OFD_SETLK, &marker) == 0) {
        return MARK_PLACED;
    }
    if (errno == EAGAIN || errno == EACCES) {
        return MARK_TAKEN;
    }
    if (LocksUnsupported(errno)) {
        return MARK_UNSUPPORTED;
    }
    *rc = Os2ErrorFromErrno(errno, ERROR_SHARING_VIOLATION);
    return MARK_FAILED;
}

// Places the open's marker in the first free slot of `range`. A read lock shares a slot with
// other read locks; a write-only open must use a write lock, which needs a slot of its own.
MarkResult PlaceMarker(int fd, ShareRange range, short lockType, APIRET* rc)
{
    for (off_t slot = 0; slot < SHARE_SLOTS_PER_RANGE; slot++) {
        MarkResult result = LockMarkerBytes(fd, lockType, SlotByte(range, slot), 1, rc);
        if (result != MARK_TAKEN) {
            return result;
        }
    }
    // Every slot is held by another open: the file has as many opens as it can track.
    *rc = ERROR_TOO_MANY_OPEN_FILES;
    return MARK_FAILED;
}

// Places a marker in every range of `marks`. A read lock on slot 0 of has read and of denies
// write together places both at once; where a write-only open's lock holds that slot of
// denies write, each goes to a slot of its own.
MarkResult PlaceMarkers(int fd, bool (&marks)[SHARE_RANGE_COUNT], short lockType, APIRET* rc)
{
    if (lockType == F_RDLCK && marks[RANGE_HAS_READ] && marks[RANGE_DENIES_WRITE]) {
        MarkResult result =
            LockMarkerBytes(fd, lockType, SlotByte(RANGE_HAS_READ, 0), 2, rc);
        if (result == MARK_PLACED) {
            marks[RANGE_HAS_READ] = false;
            marks[RANGE_DENIES_WRITE] = false;
        } else if (result != MARK_TAKEN) {
            return result;
        }
    }
    for (int range = 0; range < SHARE_RANGE_COUNT; range++) {
        if (!marks[range]) {
            continue;
        }
        MarkResult result = PlaceMarker(fd, static_cast<ShareRange>(range), lockType, rc);
        if (result != MARK_PLACED) {
            return result;
        }
    }
    return MARK_PLACED;
}

// Asks whether any other open holds a marker in the ranges `first` ... `last`. A write-lock
// probe conflicts with every lock there, and the probe never sees this open's own markers.
APIRET ProbeRanges(int fd, int first, int last, bool* held)
{
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = RangeStart(static_cast<ShareRange>(first));
    probe.l_len = static_cast<off_t>(last - first + 1) * SHARE_SLOTS_PER_RANGE;
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0) {
        return Os2ErrorFromErrno(errno, ERROR_SHARING_VIOLATION);
    }
    *held = probe.l_type != F_UNLCK;
    return NO_ERROR;
}

} // namespace

APIRET ClaimShareMode(int fd, const ShareClaim& claim)
{
    // A read lock needs a readable descriptor and a write lock a writable one; only a
    // write-only open has no read.
    short lockType = claim.hasRead ? F_RDLCK : F_WRLCK;
    bool marks[SHARE_RANGE_COUNT] = {};
    marks[RANGE_HAS_READ] = claim.hasRead;
    marks[RANGE_HAS_WRITE] = claim.hasWrite;
    marks[RANGE_DENIES_READ] = claim.deniesRead;
    marks[RANGE_DENIES_WRITE] = claim.deniesWrite;
    APIRET rc = NO_ERROR;
    MarkResult placed = PlaceMarkers(fd, marks, lockType, &rc);
    if (placed == MARK_UNSUPPORTED) {
        // Without these locks share modes cannot be held; the open goes ahead without them
        // rather than failing on such a file system.
        return NO_ERROR;
    }
    if (placed != MARK_PLACED) {
        return rc;
    }

    // The ranges of the markers this open cannot live with: what it has, others must not
    // deny, and what it denies, others must not have.
    bool conflicts[SHARE_RANGE_COUNT] = {};
    conflicts[RANGE_DENIES_WRITE] = claim.hasWrite;
    conflicts[RANGE_HAS_WRITE] = claim.deniesWrite;
    conflicts[RANGE_DENIES_READ] = claim.hasRead;
    conflicts[RANGE_HAS_READ] = claim.deniesRead;
    // Ranges side by side are asked about in one question.
    for (int first = 0; first < SHARE_RANGE_COUNT; first++) {
        if (!conflicts[first]) {
            continue;
        }
        int last = first;
        while (last + 1 < SHARE_RANGE_COUNT && conflicts[last + 1]) {
            last++;
        }
        bool held = false;
        rc = ProbeRanges(fd, first, last, &held);
        if (rc != NO_ERROR) {
            return rc;
        }
        if (held) {
            return ERROR_SHARING_VIOLATION;
        }
        first = last;
    }
    return NO_ERROR;
}
