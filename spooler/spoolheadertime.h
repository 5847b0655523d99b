// The spool file header built with the date and time DosGetDateTime returned: its DATETIME
// record is stored in the header byte for byte.
#pragma once

#include "platform/os2def.h"
#include "tracefile/spoolheader.h"

static_assert(sizeof(DATETIME) == SPOOL_DATETIME_SIZE &&
                  offsetof(DATETIME, hours) == SPOOL_DATETIME_HOURS &&
                  offsetof(DATETIME, minutes) == SPOOL_DATETIME_MINUTES &&
                  offsetof(DATETIME, seconds) == SPOOL_DATETIME_SECONDS &&
                  offsetof(DATETIME, hundredths) == SPOOL_DATETIME_HUNDREDTHS &&
                  offsetof(DATETIME, day) == SPOOL_DATETIME_DAY &&
                  offsetof(DATETIME, month) == SPOOL_DATETIME_MONTH &&
                  offsetof(DATETIME, year) == SPOOL_DATETIME_YEAR,
              "DosGetDateTime's record is the header's date and time");

inline void BuildSpoolFileHeader(UCHAR* header, ULONG length, const DATETIME& dateTime)
{
    BuildSpoolFileHeader(header, length, reinterpret_cast<const UCHAR*>(&dateTime));
}
