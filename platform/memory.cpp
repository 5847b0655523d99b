// DosAllocMem and DosFreeMem on anonymous private mappings.
//
// OS/2 promises: a memory object of the requested size with the requested access; committed
// pages are backed for the whole run, uncommitted ones fault on access; an object allocated
// with OBJ_TILE lies below 512 MB on a 64 KB boundary, so that each of its 64 KB tiles has a
// 16-bit selector; DosFreeMem takes the object's base address alone. Linux's mmap gives the
// memory but places it where it likes, and munmap needs the size. So committed objects are
// mapped with their protection and populated, uncommitted ones without access; tiled objects
// are placed by trying 64 KB-aligned addresses below the limit that are free; and a table of
// base and size per object serves DosFreeMem.
#include "platform/doscalls.h"
#include "platform/internal/errors.h"
#include "platform/internal/faultpoint.h"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr ULONG ALLOC_FLAGS_KNOWN = PAG_READ | PAG_WRITE | PAG_EXECUTE | PAG_GUARD | PAG_COMMIT |
                                    OBJ_TILE;
constexpr int MAX_MEMORY_OBJECTS = 256;

// One allocated object.
struct MemoryObject {
    void* base;  // address DosAllocMem returned; null when the entry is free
    size_t size; // bytes mapped, a whole number of pages
};

// The objects DosAllocMem has given out and not yet freed.
struct MemoryTable {
    std::mutex lock;
    MemoryObject objects[MAX_MEMORY_OBJECTS];
};

MemoryTable memoryTable;

int ProtectionOf(ULONG flag)
{
    // OS/2 has no write-only or execute-only pages: both imply read.
    int protection = PROT_NONE;
    if ((flag & (PAG_READ | PAG_WRITE | PAG_EXECUTE)) != 0) {
        protection |= PROT_READ;
    }
    if ((flag & PAG_WRITE) != 0) {
        protection |= PROT_WRITE;
    }
    if ((flag & PAG_EXECUTE) != 0) {
        protection |= PROT_EXEC;
    }
    return protection;
}

// Maps `size` bytes at a 64 KB boundary below TILED_MEMORY_LIMIT. Kernels that do not know
// MAP_FIXED_NOREPLACE take the address as a hint, so the address returned is checked.
void* MapTiled(size_t size, int protection, int mapFlags, APIRET* rc)
{
    for (uintptr_t candidate = TILED_MEMORY_START;
         candidate < TILED_MEMORY_LIMIT && size <= TILED_MEMORY_LIMIT - candidate;
         candidate += TILE_SIZE) {
        void* wanted = reinterpret_cast<void*>(candidate);
        void* mapped = mmap(wanted, size, protection, mapFlags | MAP_FIXED_NOREPLACE, -1, 0);
        if (mapped == wanted) {
            return mapped;
        }
        if (mapped != MAP_FAILED) {
            if (munmap(mapped, size) != 0) {
                *rc = Os2ErrorFromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
                return nullptr;
            }
            continue;
        }
        // Taken (EEXIST) or not permitted at this address (EPERM): the next one may do.
        if (errno != EEXIST && errno != EPERM) {
            *rc = Os2ErrorFromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    *rc = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
}

// Records an object; false when the table is full.
bool RecordObject(void* base, size_t size)
{
    std::lock_guard<std::mutex> guard(memoryTable.lock);
    for (MemoryObject& object : memoryTable.objects) {
        if (object.base == nullptr) {
            object.base = base;
            object.size = size;
            return true;
        }
    }
    return false;
}

} // namespace

APIRET DosAllocMem(PPVOID ppb, ULONG cb, ULONG flag)
{
    PLATFORM_FAULT_POINT(CALL_DosAllocMem);
    if (ppb == nullptr || cb == 0 || (flag & ~ALLOC_FLAGS_KNOWN) != 0 ||
        (flag & (PAG_READ | PAG_WRITE | PAG_EXECUTE)) == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    size_t page = static_cast<size_t>(pageSize);
    size_t size = (static_cast<size_t>(cb) + page - 1) / page * page;

    // Uncommitted memory is reserved only. PAG_GUARD is accepted without effect: OS/2 uses it
    // for stacks that grow on touch, which this layer does not provide.
    bool committed = (flag & PAG_COMMIT) != 0;
    int protection = committed ? ProtectionOf(flag) : PROT_NONE;
    int mapFlags = MAP_PRIVATE | MAP_ANONYMOUS | (committed ? MAP_POPULATE : MAP_NORESERVE);
    void* base = nullptr;
    if ((flag & OBJ_TILE) != 0) {
        APIRET rc = NO_ERROR;
        base = MapTiled(size, protection, mapFlags, &rc);
        if (base == nullptr) {
            return rc;
        }
    } else {
        base = mmap(nullptr, size, protection, mapFlags, -1, 0);
        if (base == MAP_FAILED) {
            return Os2ErrorFromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
        }
    }
    if (!RecordObject(base, size)) {
        if (munmap(base, size) != 0) {
            return Os2ErrorFromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
        }
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *ppb = base;
    return NO_ERROR;
}

APIRET DosFreeMem(PVOID pb)
{
    PLATFORM_FAULT_POINT(CALL_DosFreeMem);
    if (pb == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    std::lock_guard<std::mutex> guard(memoryTable.lock);
    for (MemoryObject& object : memoryTable.objects) {
        if (object.base != pb) {
            continue;
        }
        if (munmap(object.base, object.size) != 0) {
            return Os2ErrorFromErrno(errno, ERROR_INVALID_ADDRESS);
        }
        object.base = nullptr;
        object.size = 0;
        return NO_ERROR;
    }
    return ERROR_INVALID_ADDRESS;
}
