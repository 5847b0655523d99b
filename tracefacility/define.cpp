// Defining the system trace buffer: a new shared-memory object, never world-accessible, with
// its control page, an empty STDA and an empty ring of trace blocks.
#include "tracefacility/internal/facilityerrors.h"
#include "tracefacility/internal/layout.h"
#include "tracefacility/internal/recordclock.h"
#include "tracefacility/internal/threadlook.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Looks up the group `name`: FACILITY_BAD_ARGUMENT when there is none.
FacilityResult FindGroup(const char* name, gid_t* group, int* errnoOut)
{
    if (name[0] == '\0') {
        return FACILITY_BAD_ARGUMENT;
    }
    long suggested = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 1024);
    struct group entry;
    struct group* found = nullptr;
    int rc;
    while ((rc = getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0) {
        return FacilityResultFromErrno(rc, errnoOut);
    }
    if (found == nullptr) {
        return FACILITY_BAD_ARGUMENT;
    }
    *group = entry.gr_gid;
    return FACILITY_OK;
}

// The ring of a new buffer: no block complete, block 0 empty and filling, no reader.
void InitialiseRing(BlockRingControl& ring, uint32_t stdaSize, uint32_t blockCount,
                    uint32_t flushPeriodMs)
{
    ring.ringOffset = static_cast<uint32_t>(RingOffsetFor(stdaSize));
    ring.blockSize = TRACE_BLOCK_MAX_SIZE;
    ring.blockCount = blockCount;
    ring.flushPeriodMs = flushPeriodMs;
    ring.fillingBytes = TRACE_BLOCK_HEADER_SIZE;
}

// Fills the zeroed object: control page (its lock word free), then the header of an empty STDA;
// the magic last.
void InitialiseObject(void* mapping, uint32_t stdaSize, uint32_t blockCount,
                      uint32_t flushPeriodMs)
{
    FacilityControl* control = static_cast<FacilityControl*>(mapping);
    control->version = FACILITY_VERSION;
    control->controlSize = FACILITY_CONTROL_SIZE;
    control->objectSize = static_cast<uint32_t>(ObjectSizeFor(stdaSize, blockCount));
    control->stdaSize = stdaSize;
    control->pidNamespace = CurrentPidNamespace();
    StartRecordClock(*control);
    InitialiseRing(control->blockRing, stdaSize, blockCount, flushPeriodMs);
    StdaHeader header = EmptyStdaHeader(stdaSize);
    memcpy(static_cast<uint8_t*>(mapping) + FACILITY_CONTROL_SIZE, &header, sizeof header);
    __atomic_store_n(&control->magic, FACILITY_MAGIC, __ATOMIC_RELEASE);
}

// Gives the new object its group, mode and size and fills it.
FacilityResult PrepareObject(int fd, uint32_t stdaSize, uint32_t blockCount,
                             uint32_t flushPeriodMs, const char* groupName, gid_t group,
                             int* errnoOut)
{
    // The mode is set here, not by shm_open, so that no umask changes it.
    if (groupName != nullptr && fchown(fd, static_cast<uid_t>(-1), group) != 0) {
        return FacilityResultFromErrno(errno, errnoOut);
    }
    if (fchmod(fd, groupName != nullptr ? 0660 : 0600) != 0) {
        return FacilityResultFromErrno(errno, errnoOut);
    }
    size_t objectSize = ObjectSizeFor(stdaSize, blockCount);
    if (ftruncate(fd, static_cast<off_t>(objectSize)) != 0) {
        return FacilityResultFromErrno(errno, errnoOut);
    }
    void* mapping = mmap(nullptr, objectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        return FacilityResultFromErrno(errno, errnoOut);
    }
    InitialiseObject(mapping, stdaSize, blockCount, flushPeriodMs);
    if (munmap(mapping, objectSize) != 0) {
        return FacilityResultFromErrno(errno, errnoOut);
    }
    return FACILITY_OK;
}

} // namespace

FacilityResult DefineTraceBuffer(uint32_t stdaSize, const char* groupName, int* errnoOut)
{
    return DefineTraceBufferWithBlocks(stdaSize, FACILITY_DEFAULT_BLOCK_COUNT,
                                       FACILITY_DEFAULT_FLUSH_MS, groupName, errnoOut);
}

FacilityResult DefineTraceBufferWithBlocks(uint32_t stdaSize, uint32_t blockCount,
                                           uint32_t flushPeriodMs, const char* groupName,
                                           int* errnoOut)
{
    if (stdaSize < FACILITY_MIN_STDA_SIZE || stdaSize > STDA_MAX_SIZE ||
        blockCount < FACILITY_MIN_BLOCK_COUNT || blockCount > FACILITY_MAX_BLOCK_COUNT ||
        flushPeriodMs < FACILITY_MIN_FLUSH_MS || flushPeriodMs > FACILITY_MAX_FLUSH_MS) {
        return FACILITY_BAD_ARGUMENT;
    }
    gid_t group = 0;
    if (groupName != nullptr) {
        FacilityResult result = FindGroup(groupName, &group, errnoOut);
        if (result != FACILITY_OK) {
            return result;
        }
    }
    // Created for the owner alone; a group is let in only once the object is its own.
    int fd = shm_open(SYSTEM_TRACE_BUFFER_NAME, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return FacilityResultFromErrno(errno, errnoOut);
    }
    FacilityResult result =
        PrepareObject(fd, stdaSize, blockCount, flushPeriodMs, groupName, group, errnoOut);
    if (close(fd) != 0 && result == FACILITY_OK) {
        result = FacilityResultFromErrno(errno, errnoOut);
    }
    if (result != FACILITY_OK) {
        // A half-made buffer is not left behind for others to trip over; the first failure is
        // the one reported.
        (void)shm_unlink(SYSTEM_TRACE_BUFFER_NAME);
    }
    return result;
}
