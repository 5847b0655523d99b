// Entries 34 and 39: 16-bit segments, here committed memory in the tiled range, so that the
// selector addresses the whole segment.
#include "kerneltrace/kerneltrace.h"

#include "kerneltrace/internal/tracefault.h"
#include "platform/doscalls.h"

APIRET16 TraceAllocSegment(USHORT size, PSEL selector, USHORT flags)
{
    TRACE_FAULT_POINT(TRACE_ENTRY_ALLOC_SEGMENT);
    if (size == 0 || selector == nullptr || flags != 0) {
        return static_cast<APIRET16>(ERROR_INVALID_PARAMETER);
    }
    PVOID segment = nullptr;
    // OBJ_TILE puts the segment on a 64 KB boundary below 512 MB, so its offset is 0 and the
    // selector alone names it: a segment at 0x20000 gets (0x20000 >> 13) | 7 = 0x17.
    APIRET rc = DosAllocMem(&segment, size, PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_TILE);
    if (rc != NO_ERROR) {
        return static_cast<APIRET16>(rc);
    }
    *selector = static_cast<SEL>(DosFlatToSel(segment) >> 16);
    return 0;
}

APIRET16 TraceFreeSegment(SEL selector)
{
    TRACE_FAULT_POINT(TRACE_ENTRY_FREE_SEGMENT);
    // The way back: 0x17 >> 3 = 2 gives 0x20000, the base that was allocated. Selector 0 gives
    // null.
    PVOID segment = DosSelToFlat(static_cast<ULONG>(selector) << 16);
    if (segment == nullptr) {
        return static_cast<APIRET16>(ERROR_INVALID_PARAMETER);
    }
    return static_cast<APIRET16>(DosFreeMem(segment));
}
