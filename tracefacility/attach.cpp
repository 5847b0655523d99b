// Attaching a process to the system trace buffer, and whose the buffer is. The object is used
// only when its owner is one this process trusts (facility.h), and nothing in it is trusted
// before its size, magic, version and recorded sizes agree with what the facility makes; the
// geometry is then kept in the attachment, so that a later change in shared memory cannot
// move it.
//
// Whose a buffer is matters because every user can create the name first: a buffer that an
// ordinary user defined would otherwise be fed and spooled by root's programs, and its owner
// could read and change all that root's writers put into it.
#include "tracefacility/internal/mapobject.h"

#include "tracefacility/internal/facilityerrors.h"
#include "tracefacility/internal/layout.h"
#include "tracefacility/internal/threadlook.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>


// The sizes an object records, read once so that what is checked is what is kept.
struct RecordedGeometry {
    uint32_t controlSize;
    uint32_t objectSize;
    uint32_t stdaSize;
    uint32_t ringOffset;
    uint32_t blockSize;
    uint32_t blockCount;
    uint32_t flushPeriodMs;
};

static RecordedGeometry ReadGeometry(const FacilityControl& control)
{
    const BlockRingControl& ring = control.blockRing;
    return RecordedGeometry{control.controlSize, control.objectSize, control.stdaSize,
                            ring.ringOffset,     ring.blockSize,     ring.blockCount,
                            ring.flushPeriodMs};
}

// True when the recorded sizes describe an object of `size` bytes that the facility makes.
static bool IsGeometryValid(const RecordedGeometry& geometry, size_t size)
{
    return geometry.controlSize == FACILITY_CONTROL_SIZE && geometry.objectSize == size &&
           geometry.stdaSize >= FACILITY_MIN_STDA_SIZE && geometry.stdaSize <= STDA_MAX_SIZE &&
           geometry.ringOffset == RingOffsetFor(geometry.stdaSize) &&
           geometry.blockSize == TRACE_BLOCK_MAX_SIZE &&
           geometry.blockCount >= FACILITY_MIN_BLOCK_COUNT &&
           geometry.blockCount <= FACILITY_MAX_BLOCK_COUNT &&
           geometry.flushPeriodMs >= FACILITY_MIN_FLUSH_MS &&
           geometry.flushPeriodMs <= FACILITY_MAX_FLUSH_MS &&
           ObjectSizeFor(geometry.stdaSize, geometry.blockCount) == size;
}

// True when the calling process belongs to `group`, as its effective or a supplementary group.
static bool IsInGroup(gid_t group)
{
    if (getegid() == group) {
        return true;
    }
    int count = getgroups(0, nullptr);
    if (count <= 0) {
        return false;
    }
    std::vector<gid_t> groups(static_cast<size_t>(count));
    count = getgroups(count, groups.data());
    for (int i = 0; i < count; i++) {
        if (groups[static_cast<size_t>(i)] == group) {
            return true;
        }
    }
    return false;
}

// True when this process may use a buffer of this owner, group and mode: its own user's, root's
// (for a process of another user), or one whose owner shared it with a group this process is
// in. Root takes only its own: the buffer of an ordinary user is that user's to read and
// change, shared or not.
static bool IsOwnerTrusted(const struct stat& facts)
{
    uid_t self = geteuid();
    if (facts.st_uid == self) {
        return true;
    }
    if (self == 0) {
        return false;
    }
    return facts.st_uid == 0 || ((facts.st_mode & S_IRWXG) != 0 && IsInGroup(facts.st_gid));
}

// Fills in whose the buffer is, for the caller's report.
static void NoteOwner(const struct stat& facts, FacilityAttachment& attachment)
{
    attachment.owner = facts.st_uid;
    attachment.group = facts.st_gid;
    attachment.mode = static_cast<uint32_t>(facts.st_mode & 07777);
}

// The result for a buffer that cannot be opened: foreign when it is another user's (as the
// name's entry where shm_open keeps its names tells, a link there not followed), otherwise
// access denied.
static FacilityResult RefusalOfUnopenable(FacilityAttachment& attachment)
{
    struct stat facts;
    if (lstat(SYSTEM_TRACE_BUFFER_PATH, &facts) == 0 &&
        !IsOwnerTrusted(facts)) {
        NoteOwner(facts, attachment);
        return FACILITY_FOREIGN_BUFFER;
    }
    return FACILITY_ACCESS_DENIED;
}

FacilityResult MapTraceBufferObject(int fd, const struct stat& facts,
                                    FacilityAttachment& attachment)
{
    // The facility never makes an object anyone else may use; one that is, is not its own.
    if (!S_ISREG(facts.st_mode) || facts.st_size < static_cast<off_t>(FACILITY_MIN_OBJECT_SIZE) ||
        facts.st_size > static_cast<off_t>(FACILITY_MAX_OBJECT_SIZE) ||
        (facts.st_mode & S_IRWXO) != 0) {
        return FACILITY_CORRUPT;
    }
    size_t size = static_cast<size_t>(facts.st_size);
    void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        return FacilityResultFromErrno(errno, &attachment.lastErrno);
    }
    const FacilityControl* control = static_cast<const FacilityControl*>(mapping);
    // The magic is stored last when the buffer is defined: with it, the rest is in place.
    uint32_t magic = __atomic_load_n(&control->magic, __ATOMIC_ACQUIRE);
    RecordedGeometry geometry = ReadGeometry(*control);
    if (magic != FACILITY_MAGIC || control->version != FACILITY_VERSION ||
        !IsGeometryValid(geometry, size)) {
        if (munmap(mapping, size) != 0) {
            return FacilityResultFromErrno(errno, &attachment.lastErrno);
        }
        return FACILITY_CORRUPT;
    }
    attachment.mapping = mapping;
    attachment.mappingSize = size;
    NoteOwner(facts, attachment);
    attachment.stdaSize = geometry.stdaSize;
    attachment.ringOffset = geometry.ringOffset;
    attachment.blockSize = geometry.blockSize;
    attachment.blockCount = geometry.blockCount;
    attachment.flushPeriodMs = geometry.flushPeriodMs;
    attachment.mappingBorrowed = false;
    // Another PID namespace sees other threads under the same ids: a holder there that seems
    // gone may be alive.
    uint64_t definers = control->pidNamespace;
    uint64_t ours = CurrentPidNamespace();
    attachment.threadIdsShared = definers == 0 || ours == 0 || definers == ours;
    return FACILITY_OK;
}

FacilityResult AttachTraceBuffer(FacilityAttachment& attachment)
{
    DetachTraceBuffer(attachment);
    int fd = shm_open(SYSTEM_TRACE_BUFFER_NAME, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        FacilityResult result = FacilityResultFromErrno(errno, &attachment.lastErrno);
        return result == FACILITY_ACCESS_DENIED ? RefusalOfUnopenable(attachment) : result;
    }
    struct stat facts;
    if (fstat(fd, &facts) != 0) {
        FacilityResult result = FacilityResultFromErrno(errno, &attachment.lastErrno);
        (void)close(fd); // the fstat failure is the one reported
        return result;
    }
    FacilityResult result = FACILITY_FOREIGN_BUFFER;
    if (IsOwnerTrusted(facts)) {
        result = MapTraceBufferObject(fd, facts, attachment);
    } else {
        NoteOwner(facts, attachment);
    }
    if (close(fd) != 0 && result == FACILITY_OK) {
        result = FacilityResultFromErrno(errno, &attachment.lastErrno);
        DetachTraceBuffer(attachment);
    }
    return result;
}

void DetachTraceBuffer(FacilityAttachment& attachment)
{
    if (attachment.mapping == nullptr) {
        return;
    }
    // munmap fails only for an address range that was never mapped, which this record cannot
    // hold; there is nothing a caller could do about it.
    if (!attachment.mappingBorrowed) {
        (void)munmap(attachment.mapping, attachment.mappingSize);
    }
    attachment.mappingBorrowed = false;
    attachment.mapping = nullptr;
    attachment.mappingSize = 0;
    attachment.stdaSize = 0;
    attachment.ringOffset = 0;
    attachment.blockSize = 0;
    attachment.blockCount = 0;
    attachment.flushPeriodMs = 0;
    attachment.threadIdsShared = false;
}

// The object's mode keeps others from opening it, but its directory entry tells its owner to
// anyone, which is what a refused user needs to know.
FacilityResult ReadTraceBufferOwner(uid_t* owner, int* errnoOut)
{
    struct stat facts;
    // A link planted under the name is not followed: the facility never opens one either.
    if (lstat(SYSTEM_TRACE_BUFFER_PATH, &facts) != 0) {
        return FacilityResultFromErrno(errno, errnoOut);
    }
    *owner = facts.st_uid;
    return FACILITY_OK;
}

void BorrowTraceBufferAttachment(const FacilityAttachment& owner, FacilityAttachment& borrower)
{
    DetachTraceBuffer(borrower);
    if (owner.mapping == nullptr) {
        return;
    }
    borrower.mapping = owner.mapping;
    borrower.mappingSize = owner.mappingSize;
    borrower.mappingBorrowed = true;
    borrower.owner = owner.owner;
    borrower.group = owner.group;
    borrower.mode = owner.mode;
    borrower.stdaSize = owner.stdaSize;
    borrower.ringOffset = owner.ringOffset;
    borrower.blockSize = owner.blockSize;
    borrower.blockCount = owner.blockCount;
    borrower.flushPeriodMs = owner.flushPeriodMs;
    borrower.threadIdsShared = owner.threadIdsShared;
}
