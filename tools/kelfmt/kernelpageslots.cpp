// The slots kernel pages wait in. Each slot's area is followed by a page of memory that the
// process may not touch, and a page is placed so that it ends right before it: a read past the
// page's bytes, which the page checks should have made impossible, faults at once instead of
// reading what lies beyond. Chunks of slots are mapped as pages come and kept for re-use.
#include "tools/kelfmt/kernelpages.h"

#include <sys/mman.h>
#include <unistd.h>

namespace {

bool MapChunk(KernelPageSlots& slots)
{
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t area = (KERNEL_PAGE_SLOT_BYTES + page - 1) / page * page;
    slots.slotArea = area;
    slots.slotStride = area + page;
    slots.chunkBytes = slots.slotStride * KERNEL_PAGE_SLOTS_PER_CHUNK;
    void* mapping = mmap(nullptr, slots.chunkBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        return false;
    }
    uint8_t* base = static_cast<uint8_t*>(mapping);
    for (uint32_t i = 0; i < KERNEL_PAGE_SLOTS_PER_CHUNK; i++) {
        if (mprotect(base + i * slots.slotStride, area, PROT_READ | PROT_WRITE) != 0) {
            munmap(mapping, slots.chunkBytes);
            return false;
        }
    }
    slots.chunks.push_back(base);
    // Handed out lowest first.
    for (uint32_t i = KERNEL_PAGE_SLOTS_PER_CHUNK; i-- > 0;) {
        slots.freeSlots.push_back(slots.slotCount + i);
    }
    slots.slotCount += KERNEL_PAGE_SLOTS_PER_CHUNK;
    return true;
}

} // namespace

bool TakeKernelPageSlot(KernelPageSlots& slots, uint32_t* slot)
{
    if (slots.freeSlots.empty() && !MapChunk(slots)) {
        return false;
    }
    *slot = slots.freeSlots.back();
    slots.freeSlots.pop_back();
    return true;
}

void GiveBackKernelPageSlot(KernelPageSlots& slots, uint32_t slot)
{
    slots.freeSlots.push_back(slot);
}

uint8_t* KernelPageSlotPlace(const KernelPageSlots& slots, uint32_t slot, uint32_t length)
{
    uint8_t* chunk = slots.chunks[slot / KERNEL_PAGE_SLOTS_PER_CHUNK];
    uint8_t* areaEnd = chunk + (slot % KERNEL_PAGE_SLOTS_PER_CHUNK) * slots.slotStride +
                       slots.slotArea;
    // kbuffer reads words of 4 and 8 bytes: the page starts on an 8-byte boundary.
    size_t placed = (static_cast<size_t>(length) + 7) & ~size_t{7};
    return areaEnd - placed;
}

void FreeKernelPageSlots(KernelPageSlots& slots)
{
    for (uint8_t* chunk : slots.chunks) {
        munmap(chunk, slots.chunkBytes);
    }
    slots.chunks.clear();
    slots.freeSlots.clear();
    slots.slotCount = 0;
}
