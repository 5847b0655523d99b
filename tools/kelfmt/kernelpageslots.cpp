// The slots kernel pages are in. A page kbuffer reads lies in a reading slot, whose area is
// followed by a page of memory that the process may not touch, and is placed so that it ends
// right before it: a read past the page's bytes, which the page checks should have made
// impossible, faults at once instead of reading what lies beyond. Pages that wait for their
// turn lie in waiting slots of plain memory, which nothing reads but the copy into a reading
// slot. Chunks of both are mapped as pages come and kept for re-use until the run ends.
#include "tools/kelfmt/kernelpages.h"

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr size_t HUGE_PAGE_BYTES = size_t{2} << 20;
constexpr size_t WAIT_CHUNK_BYTES = KERNEL_WAIT_CHUNK_BYTES;
static_assert(WAIT_CHUNK_BYTES == HUGE_PAGE_BYTES, "a waiting chunk is one huge page");

size_t WaitSlotBytes(uint32_t kind)
{
    return kind == 0 ? KERNEL_SMALL_WAIT_SLOT_BYTES : KERNEL_PAGE_SLOT_BYTES;
}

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

// A chunk of waiting slots on a boundary of a huge page, so that the kernel can give it as one
// (one fault for the chunk instead of one for each slot).
bool MapWaitChunk(KernelWaitSlots& waits, uint32_t kind)
{
    size_t mapped = WAIT_CHUNK_BYTES + HUGE_PAGE_BYTES;
    void* mapping = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
    if (mapping == MAP_FAILED) {
        return false;
    }
    uintptr_t start = reinterpret_cast<uintptr_t>(mapping);
    uintptr_t aligned = (start + HUGE_PAGE_BYTES - 1) & ~(uintptr_t{HUGE_PAGE_BYTES} - 1);
    size_t before = aligned - start;
    size_t after = mapped - before - WAIT_CHUNK_BYTES;
    if ((before != 0 && munmap(mapping, before) != 0) ||
        (after != 0 && munmap(reinterpret_cast<uint8_t*>(aligned + WAIT_CHUNK_BYTES), after) != 0)) {
        munmap(mapping, mapped);
        return false;
    }
    uint8_t* base = reinterpret_cast<uint8_t*>(aligned);
    // Only advice: where the kernel gives no huge pages, the chunk comes a page at a time.
    (void)madvise(base, WAIT_CHUNK_BYTES, MADV_HUGEPAGE);
    waits.chunks.push_back(base);
    uint32_t perChunk = static_cast<uint32_t>(WAIT_CHUNK_BYTES / WaitSlotBytes(kind));
    // Handed out lowest first.
    for (uint32_t i = perChunk; i-- > 0;) {
        waits.free.push_back(waits.count + i);
    }
    waits.count += perChunk;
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

bool TakeKernelWaitSlot(KernelPageSlots& slots, uint32_t length, uint32_t* slot)
{
    uint32_t kind = length <= KERNEL_SMALL_WAIT_SLOT_BYTES ? 0 : 1;
    KernelWaitSlots& waits = slots.waits[kind];
    if (waits.free.empty() && !MapWaitChunk(waits, kind)) {
        return false;
    }
    *slot = waits.free.back() | (kind == 0 ? 0 : KERNEL_LARGE_WAIT_SLOT);
    waits.free.pop_back();
    return true;
}

void GiveBackKernelWaitSlot(KernelPageSlots& slots, uint32_t slot)
{
    uint32_t kind = (slot & KERNEL_LARGE_WAIT_SLOT) != 0 ? 1 : 0;
    slots.waits[kind].free.push_back(slot & ~KERNEL_LARGE_WAIT_SLOT);
}

uint8_t* KernelWaitSlotPlace(const KernelPageSlots& slots, uint32_t slot)
{
    uint32_t kind = (slot & KERNEL_LARGE_WAIT_SLOT) != 0 ? 1 : 0;
    uint32_t place = slot & ~KERNEL_LARGE_WAIT_SLOT;
    size_t bytes = WaitSlotBytes(kind);
    uint32_t perChunk = static_cast<uint32_t>(WAIT_CHUNK_BYTES / bytes);
    return slots.waits[kind].chunks[place / perChunk] + (place % perChunk) * bytes;
}

void FreeKernelPageSlots(KernelPageSlots& slots)
{
    for (uint8_t* chunk : slots.chunks) {
        munmap(chunk, slots.chunkBytes);
    }
    for (KernelWaitSlots& waits : slots.waits) {
        for (uint8_t* chunk : waits.chunks) {
            munmap(chunk, WAIT_CHUNK_BYTES);
        }
        waits.chunks.clear();
        waits.free.clear();
        waits.count = 0;
    }
    slots.chunks.clear();
    slots.freeSlots.clear();
    slots.slotCount = 0;
}
