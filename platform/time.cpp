// DosSleep and DosGetDateTime.
#include "platform/doscalls.h"
#include "platform/internal/errors.h"
#include "platform/internal/faultpoint.h"
#include "platform/signalwake.h"
#include "platform/internal/testhooks.h"

#include <cerrno>
#include <ctime>
#include <sched.h>

// DosSleep.
//
// OS/2 promises: the thread gives up the processor for at least the time asked, 0 ending the
// time slice only, and an interrupt ends the wait early with ERROR_INTERRUPT; a sleeping main
// thread wakes at once on a stop. The sleep is the layer's one blocking wait, which also
// watches the interrupt wake descriptor (readable from the first interrupt on, so that an
// interrupt just before the sleep is not missed); before exception handlers exist there is no
// such descriptor and a signal during the wait ends it.
APIRET DosSleep(ULONG msec)
{
    PLATFORM_FAULT_POINT(CALL_DosSleep);
#ifdef KEL_TEST_PLATFORM
    if (RecordSleepIfRecording(msec)) {
        return NO_ERROR;
    }
#endif
    if (msec == 0) {
        if (sched_yield() != 0) {
            return Os2ErrorFromErrno(errno, ERROR_INVALID_PARAMETER);
        }
        return NO_ERROR;
    }
    APIRET rc = WaitUntilReadable(-1, msec, false);
    return rc == ERROR_TIMEOUT ? NO_ERROR : rc;
}

// DosGetDateTime.
//
// OS/2 promises: local date and time with hundredths of a second, the time zone as minutes
// west of UTC, and the day of the week with 0 for Sunday. Linux gives the time in seconds and
// nanoseconds and the offset east of UTC in seconds; both are converted here.
APIRET DosGetDateTime(PDATETIME pdt)
{
    PLATFORM_FAULT_POINT(CALL_DosGetDateTime);
    if (pdt == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
#ifdef KEL_TEST_PLATFORM
    if (GetFixedDateTime(pdt)) {
        return NO_ERROR;
    }
#endif
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return Os2ErrorFromErrno(errno, ERROR_INVALID_PARAMETER);
    }
    struct tm local;
    if (localtime_r(&now.tv_sec, &local) == nullptr) {
        return Os2ErrorFromErrno(errno, ERROR_INVALID_PARAMETER);
    }
    pdt->hours = static_cast<UCHAR>(local.tm_hour);
    pdt->minutes = static_cast<UCHAR>(local.tm_min);
    // A leap second shows as 60; OS/2 has no such second, so it stays at 59.
    pdt->seconds = static_cast<UCHAR>(local.tm_sec > 59 ? 59 : local.tm_sec);
    pdt->hundredths = static_cast<UCHAR>(now.tv_nsec / 10000000L);
    pdt->day = static_cast<UCHAR>(local.tm_mday);
    pdt->month = static_cast<UCHAR>(local.tm_mon + 1);
    pdt->year = static_cast<USHORT>(local.tm_year + 1900);
    pdt->timezone = static_cast<SHORT>(-local.tm_gmtoff / 60);
    pdt->weekday = static_cast<UCHAR>(local.tm_wday);
    return NO_ERROR;
}
