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
// DosSetFilePtr to `ib` bytes from the beginning (FILE_BEGIN), then DosWrite, in one system
// call (pwrite): a spool file is written over from its offset 0 on every pass. The file
// pointer does not move. Where the move would have failed (a handle that is no open file, a
// file that cannot seek, a negative position) its code goes to *pSetFilePtrRc and is also the
// result, and nothing is written; otherwise *pSetFilePtrRc is NO_ERROR and the result is what
// DosWrite would return. The test build counts and faults it as a DosSetFilePtr followed by a
// DosWrite.
APIRET DosSetFilePtrAndWrite(HFILE hFile, LONG ib, const void* pBuffer, ULONG cbWrite,
                             PULONG pcbActual, PULONG pSetFilePtrRc);
// The system's cache of a file that is written and not read back soon (a spool file).
// FILE_CACHE_START_WRITE starts writing the file's changed pages to the disk and does not wait
// for the disk. FILE_CACHE_FORGET lets the system take back those of the file's cached pages
// that are already on the disk; pages still changed or being written stay. Freshly written
// files then take the pages given back, not new memory. Neither changes the file's contents or
// what a later read returns. Flags other than these two: ERROR_INVALID_PARAMETER.
APIRET DosSetFileCache(HFILE hFile, ULONG flags);
APIRET DosCopy(PCSZ pszSource, PCSZ pszTarget, ULONG option);
APIRET DosSetRelMaxFH(PLONG pcbReqCount, PULONG pcbCurMaxFH);
APIRET DosDelete(PCSZ pszFile);
APIRET DosMove(PCSZ pszOld, PCSZ pszNew); // takes over an existing new name in one step

// Memory and 16:16 addresses. A 16:16 address holds the selector in its high word and the
// offset in its low word.
APIRET DosAllocMem(PPVOID ppb, ULONG cb, ULONG flag);
APIRET DosFreeMem(PVOID pb);
PVOID DosSelToFlat(ULONG address1616);
ULONG DosFlatToSel(PVOID flat);

// Time.
APIRET DosSleep(ULONG msec);
APIRET DosGetDateTime(PDATETIME pdt);

// Threads and priority.
APIRET DosCreateThread(PTID ptid, PFNTHREAD pfn, ULONG param, ULONG flag, ULONG cbStack);
APIRET DosSetPriority(ULONG scope, ULONG ulClass, LONG delta, ULONG PorTid);

// Named event semaphores ("\SEM32\..."), shared between processes.
APIRET DosCreateEventSem(PCSZ pszName, PHEV phev, ULONG flAttr, BOOL32 fState);
APIRET DosOpenEventSem(PCSZ pszName, PHEV phev);
APIRET DosPostEventSem(HEV hev);
APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout);
APIRET DosCloseEventSem(HEV hev);

// Exceptions. SIGINT, SIGQUIT, SIGTERM and SIGHUP reach the handlers registered on the main
// thread as XCPT_SIGNAL.
APIRET DosSetExceptionHandler(PEXCEPTIONREGISTRATIONRECORD pERegRec);
APIRET DosUnsetExceptionHandler(PEXCEPTIONREGISTRATIONRECORD pERegRec);
APIRET DosRaiseException(PEXCEPTIONREPORTRECORD pexcept);
