// The copy an event is printed from. It lies between two pages mapped without access, and it is
// placed so that the bytes the event may be read over end right at the upper one: a read past
// them, which the checks should have refused, faults at once instead of showing what lies
// beyond. Below the copy everything is zero, so that no earlier event shows through either.
#include "tools/kelfmt/kernelformat.h"

#include "tracefile/record.h"

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

bool MapScratch(KernelScratch& scratch)
{
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t area = (TRACE_RECORD_MAX_SIZE + EVENT_PADDING + 8 + page - 1) / page * page;
    size_t size = area + 2 * page;
    void* mapping = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        return false;
    }
    uint8_t* base = static_cast<uint8_t*>(mapping);
    if (mprotect(base + page, area, PROT_READ | PROT_WRITE) != 0) {
        munmap(mapping, size);
        return false;
    }
    scratch.mapping = base;
    scratch.mappingSize = size;
    scratch.areaEnd = base + page + area;
    scratch.lowest = scratch.areaEnd;
    return true;
}

} // namespace

uint8_t* PlaceEventData(KernelScratch& scratch, const uint8_t* data, uint32_t size,
                        uint32_t regionSize)
{
    if (scratch.mapping == nullptr && !MapScratch(scratch)) {
        return nullptr;
    }
    uint8_t* start = scratch.areaEnd - regionSize;
    if (start < scratch.lowest) {
        scratch.lowest = start;
    } else {
        // What an earlier, longer event left below this one.
        memset(scratch.lowest, 0, static_cast<size_t>(start - scratch.lowest));
        scratch.lowest = start;
    }
    memcpy(start, data, size);
    memset(start + size, 0, regionSize - size);
    return start;
}

void FreeKernelScratch(KernelScratch& scratch)
{
    if (scratch.mapping != nullptr) {
        munmap(scratch.mapping, scratch.mappingSize);
    }
    scratch = KernelScratch{nullptr, 0, nullptr, nullptr};
}
