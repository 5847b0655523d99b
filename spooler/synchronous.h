// Synchronous spooling: the facility hands over every trace block; a fixed number of them is
// gathered into one file buffer and written as one spool file.
#pragma once

#include "platform/os2def.h"
#include "spooler/options.h"

// The sizes that /B gives: the rounded buffer, the blocks per spool file, the largest write.
struct FileBufferSizes {
    ULONG roundedSize;    // /B bytes rounded up to whole 64 KB blocks
    USHORT blockCount;    // trace blocks gathered for each spool file
    ULONG fileBufferSize; // header and blocks: the largest spool file written
};

FileBufferSizes FileBufferSizesFor(ULONG fileBufferBytes);

// Spools trace blocks into the ring of spool files until running is cleared. Returns 0 after
// an orderly end, 8 when no system trace buffer is defined, else the failing call's code.
ULONG RunSynchronousSpooling(SpoolOptions& options);
