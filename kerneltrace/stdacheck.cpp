// The bounds that make an STDA copy safe to read.
#include "kerneltrace/kerneltrace.h"

#include "tracefile/stda.h"

#include <cstring>

bool IsStdaSound(const UCHAR* stda, ULONG size)
{
    if (size < STDA_HEADER_SIZE) {
        return false;
    }
    StdaHeader header;
    memcpy(&header, stda, sizeof header);
    // The 5 bytes of the empty mark at start are read whatever next-write says, so they must
    // lie inside the area as well.
    ULONG markEnd = static_cast<ULONG>(header.start) + STDA_EMPTY_MARK_SIZE;
    return header.start <= header.nextWrite && header.nextWrite <= header.end &&
           header.end < STDA_MAX_SIZE && header.end >= STDA_MIN_END && header.end < size &&
           markEnd <= static_cast<ULONG>(header.end) + 1;
}
