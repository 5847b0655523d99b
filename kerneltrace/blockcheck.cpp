// The bounds that make a delivered trace block safe to copy.
#include "kerneltrace/kerneltrace.h"

#include "tracefile/traceblock.h"

#include <cstring>

bool IsTraceBlockSound(const UCHAR* block, ULONG size)
{
    if (size < TRACE_BLOCK_HEADER_SIZE) {
        return false;
    }
    TraceBlockHeader header;
    memcpy(&header, block, sizeof header);
    return header.headerSize == TRACE_BLOCK_HEADER_SIZE &&
           header.lastOffset >= TRACE_BLOCK_HEADER_SIZE - 1 && header.lastOffset < size;
}
