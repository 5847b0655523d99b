// 16:16 addresses of tiled memory.
//
// OS/2 promises: memory below 512 MB is tiled, each 64 KB tile having the selector
// (address >> 13) | 7 (table index = tile number, local table, ring 3), so that a 16:16
// address and a flat address convert into each other by arithmetic. Linux has no selectors;
// the same arithmetic holds here because OBJ_TILE objects are placed below 512 MB on 64 KB
// boundaries.
#include "platform/doscalls.h"

#include <cstdint>

PVOID DosSelToFlat(ULONG address1616)
{
    ULONG selector = address1616 >> 16;
    ULONG offset = address1616 & 0xFFFF;
    if (selector == 0) {
        return nullptr;
    }
    uintptr_t flat = (static_cast<uintptr_t>(selector >> 3) << 16) + offset;
    return reinterpret_cast<PVOID>(flat);
}

ULONG DosFlatToSel(PVOID flat)
{
    uintptr_t address = reinterpret_cast<uintptr_t>(flat);
    // A null pointer stays null, and memory above the tiled range has no selector.
    if (address == 0 || address >= TILED_MEMORY_LIMIT) {
        return 0;
    }
    ULONG selector = static_cast<ULONG>(((address >> 13) | 7) & 0xFFFF);
    return (selector << 16) | static_cast<ULONG>(address & 0xFFFF);
}
