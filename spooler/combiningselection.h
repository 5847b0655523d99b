// Which spool files go into TRACEBUF.TRC, and which of them is the oldest: the probe for the
// highest number, the scan of every header, and the payloads' word where dates are tied.
#pragma once

#include "platform/fileprotection.h"
#include "platform/os2def.h"
#include "spooler/combininginput.h"
#include "spooler/options.h"
#include "tracefile/spoolheader.h"

#include <cstdint>

// What the probe and the scan have found.
struct CombineSelection {
    USHORT highestFile;                     // highest file number taken into TRACEBUF.TRC
    USHORT oldestFile;                      // used file with the earliest date and time
    UCHAR earliest[SPOOL_HEADER_SIZE];      // a header holding the earliest date and time seen
    bool tied[INPUT_FILE_SLOTS];            // used files dated exactly as `earliest`
    uint64_t combinedSize;                  // 26 + the payloads of the used files scanned
    FileProtection protection;              // what every used file scanned lets others read
    UCHAR headers[INPUT_FILE_SLOTS][SPOOL_HEADER_SIZE]; // entry n: the header TRACEBUF.nnn has
};

// Sets highestFile to the last number before the first file that cannot be opened; the files
// found are held open for the scan.
ULONG ProbeHighestFile(CombineInput& input, CombineSelection& selection);

// Reads every header from highestFile down to 0: tests the used files, lowers highestFile below
// an unused one and finds oldestFile.
ULONG ScanSpoolFiles(CombineInput& input, CombineSelection& selection);

// Among used files that share the earliest date and time, finds the oldest by the numbers
// their payloads carry (combiningorder.cpp).
ULONG ResolveTiedOldest(CombineInput& input, CombineSelection& selection);
