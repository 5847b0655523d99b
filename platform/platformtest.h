// Controls of the test build of the platform layer (library platform_test). The programs built
// for users link the real layer, which has none of this.
//
// Fault injection: FailNthCall(CALL_DosWrite, 3, ERROR_DISK_FULL) makes the third DosWrite
// counted from that moment return ERROR_DISK_FULL without doing anything; the calls before and
// after it behave normally. One armed fault per call family; arming again restarts its count.
#pragma once

#include "os2def.h"

enum PlatformCall {
    CALL_DosOpen,
    CALL_DosRead,
    CALL_DosWrite,
    CALL_DosSetFilePtr,
    CALL_DosClose,
    CALL_DosCopy,
    CALL_DosSetFileCache,
    CALL_DosSetRelMaxFH,
    CALL_DosAllocMem,
    CALL_DosFreeMem,
    CALL_DosSleep,
    CALL_DosGetDateTime,
    CALL_DosCreateThread,
    CALL_DosSetPriority,
    CALL_DosCreateEventSem,
    CALL_DosOpenEventSem,
    CALL_DosPostEventSem,
    CALL_DosWaitEventSem,
    CALL_DosSetExceptionHandler,
    CALL_DosRaiseException,
    CALL_DosDelete,
    CALL_DosMove,
    CALL_CopyFileBytes,
    CALL_QueryFileProtection, // QueryFileProtection and QueryFileProtectionAndSize
    PLATFORM_CALL_COUNT
};

// Arms call family `call` so that its n-th call from now (n >= 1) returns `code`.
void FailNthCall(PlatformCall call, ULONG n, APIRET code);

// Arms call family `call` so that its n-th call from now (n >= 1) first raises `signalNumber`
// in the calling process, as if a kill request came just then, and then goes on as armed.
void RaiseSignalOnNthCall(PlatformCall call, ULONG n, int signalNumber);

// How many calls of the family were made since the last ResetPlatformTest.
ULONG PlatformCallCount(PlatformCall call);

// DosSleep records the requested times instead of sleeping while recording is on.
void RecordSleeps(bool on);
ULONG RecordedSleepCount();
ULONG RecordedSleep(ULONG index);

// DosGetDateTime returns this record while it is fixed.
void FixDateTime(const DATETIME& dateTime);
void UnfixDateTime();

// How many directories were listed to find names without regard to case since the last
// ResetPlatformTest.
ULONG NameListingCount();

// How many copies of file contents (CopyFileBytes, DosCopy) went through a buffer, not the
// kernel, since the last ResetPlatformTest.
ULONG BufferedCopyCount();

// Makes every copy_file_range of the layer fail with `err` (0: run it again), as a kernel or
// file system that cannot copy this way would.
void RefuseKernelCopy(int err);

// Disarms every fault and signal, clears the counters and recorded sleeps, unfixes the date
// and time, lets copy_file_range run again.
void ResetPlatformTest();
