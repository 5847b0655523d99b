// Entry 119 with length 0: the synchronous copy, which kerneltrace/synchronous.cpp provides.
#pragma once

#include "platform/os2def.h"

// Delivers the next trace block to the segment named by the control record at the 16:16
// address `controlAddress`.
APIRET16 TraceCopyBlock(ULONG controlAddress);
