// Copying bytes from one open file into another without passing them through the caller.
#pragma once

#include "platform/os2def.h"

// Copies up to cbCopy bytes from hSource, from its file pointer on, into hTarget at its file
// pointer, and moves both pointers past them: what a DosRead of the bytes into a buffer and a
// DosWrite of that buffer would do, with the same codes (a full disk is ERROR_DISK_FULL).
// *pcbActual is the number copied, fewer than cbCopy only when the source ended first.
APIRET CopyFileBytes(HFILE hSource, HFILE hTarget, ULONG cbCopy, PULONG pcbActual);

// CopyFileBytes from byte ulOffset of hSource on, whatever its file pointer, which stays where
// it was: the copy needs no move of the pointer first. hTarget is written at its file pointer,
// which moves past the bytes. The same codes, and the same fault point in the test build.
APIRET CopyFileBytesAt(HFILE hSource, ULONG ulOffset, HFILE hTarget, ULONG cbCopy,
                       PULONG pcbActual);
