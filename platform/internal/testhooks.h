// Hooks through which the test build replaces the clock and the sleeps (testing.cpp). The
// build for users has none of them.
#pragma once

#ifdef KEL_TEST_PLATFORM
#include "platform/os2def.h"

// True when sleeps are being recorded; `msec` was then recorded and no sleep takes place.
bool RecordSleepIfRecording(ULONG msec);

// True when the date and time are fixed; *dateTime then holds the fixed record.
bool GetFixedDateTime(DATETIME* dateTime);
#endif
