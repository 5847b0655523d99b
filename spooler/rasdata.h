// A block of static storage that a memory dump of the spooler is read by: found by its
// eye-catcher, it tells which buffer is being spooled and which spool file was written last.
#pragma once

#include "platform/os2def.h"

#include <cstddef>

#pragma pack(push, 1)
struct RasDataBlock {
    char eyeCatcher[16];        // "KELVARD RAS DATA", no terminating zero
    USHORT traceBufferSelector; // selector of the buffer being spooled; 0 until set
    USHORT lastFileNumber;      // number of the spool file written last; 0 until one is
};
#pragma pack(pop)
static_assert(sizeof(RasDataBlock) == 20, "the RAS block is 20 bytes");
static_assert(offsetof(RasDataBlock, traceBufferSelector) == 16 &&
                  offsetof(RasDataBlock, lastFileNumber) == 18,
              "RAS block field offsets");

// Zero when the program is loaded; never read by the spooler itself, so it is volatile to keep
// every store to it in the binary.
extern volatile RasDataBlock rasData;

// Writes the eye-catcher, one character after the other.
void WriteRasEyeCatcher();
