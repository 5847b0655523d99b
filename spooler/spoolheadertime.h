// The spool file header built with the date and time DosGetDateTime returned: its DATETIME
// record is stored in the header byte for byte.
#pragma once

#include "platform/os2def.h"
#include "tracefile/spoolheader.h"

#include <cstring>

static_assert(sizeof(DATETIME) == sizeof(SpoolDateTime) &&
                  offsetof(DATETIME, year) == offsetof(SpoolDateTime, year) &&
                  offsetof(DATETIME, timezone) == offsetof(SpoolDateTime, timezone) &&
                  offsetof(DATETIME, weekday) == offsetof(SpoolDateTime, weekday),
              "DosGetDateTime's record is the header's date and time");

inline void BuildSpoolFileHeader(UCHAR* header, ULONG length, const DATETIME& dateTime)
{
    SpoolDateTime stored;
    memcpy(&stored, &dateTime, sizeof stored);
    BuildSpoolFileHeader(header, length, stored);
}
