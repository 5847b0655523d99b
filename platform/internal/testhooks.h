// Hooks through which the test build replaces the clock and the sleeps and counts what the
// layer does inside its calls (testing.cpp). The build for users has none of them.
#pragma once

#ifdef KEL_TEST_PLATFORM
#include "platform/os2def.h"

// True when sleeps are being recorded; `msec` was then recorded and no sleep takes place.
bool RecordSleepIfRecording(ULONG msec);

// True when the date and time are fixed; *dateTime then holds the fixed record.
bool GetFixedDateTime(DATETIME* dateTime);

// Counts one directory listing made to find a name without regard to case.
void CountNameListing();

// The errno that copy_file_range is made to fail with; 0 when it runs.
int KernelCopyRefusal();

// Counts one copy of file contents that went through a buffer instead of the kernel.
void CountBufferedCopy();
#endif
