// The OS/2 Control Program calls that the project uses, with their OS/2 parameter lists,
// implemented on Linux by this layer. Callers above the layer never see errno.
#pragma once

#include "os2def.h"
#include "os2error.h"

// Files. Names are OS/2 names: '\' separates components, and a name that does not exist as
// written is looked up without regard to case.
APIRET DosOpen(PCSZ pszFileName, PHFILE phf, PULONG pulAction, ULONG cbFile, ULONG ulAttribute,
               ULONG fsOpenFlags, ULONG fsOpenMode, PEAOP2 peaop2);
APIRET DosRead(HFILE hFile, PVOID pBuffer, ULONG cbRead, PULONG pcbActual);
APIRET DosWrite(HFILE hFile, const void* pBuffer, ULONG cbWrite, PULONG pcbActual);
APIRET DosSetFilePtr(HFILE hFile, LONG ib, ULONG method, PULONG ibActual);
APIRET DosClose(HFILE hFile);
APIRET DosCopy(PCSZ pszSource, PCSZ pszTarget, ULONG option);
APIRET DosSetRelMaxFH(PLONG pcbReqCount, PULONG pcbCurMaxFH);

// Memory and 16:16 addresses. A 16:16 address holds the selector in its high word and the
// offset in its low word.
APIRET DosAllocMem(PPVOID ppb, ULONG cb, ULONG flag);
APIRET DosFreeMem(PVOID pb);
PVOID DosSelToFlat(ULONG address1616);
ULONG DosFlatToSel(PVOID flat);

// Time.
APIRET DosSleep(ULONG msec);
APIRET DosGetDateTime(PDATETIME pdt);
