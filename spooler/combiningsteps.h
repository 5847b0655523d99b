// The steps of the combining run and the record they share. Each step returns 0 or the run's
// exit code, after printing its one line.
#pragma once

#include "platform/fileprotection.h"
#include "platform/os2def.h"
#include "spooler/options.h"
#include "spooler/spoolfilename.h"
#include "tracefile/spoolheader.h"

#include <climits>
#include <cstddef>
#include <cstdint>

constexpr ULONG MAX_SPOOL_PAYLOAD = 0xFFFFFFFF - SPOOL_HEADER_SIZE; // header and payload in 32 bits
constexpr uint64_t MAX_COMBINED_SIZE = 0xFFFFFFFF; // the combined header's length is 32 bits
constexpr PCSZ COMBINED_FILE_NAME = "TRACEBUF.TRC";
// TRACEBUF.TRC is written as "TRACEBUF.TRC.<process id>.tmp" first.
constexpr PCSZ TEMPORARY_NAME_PREFIX = "TRACEBUF.TRC.";
constexpr PCSZ TEMPORARY_NAME_SUFFIX = ".tmp";
constexpr size_t TEMPORARY_NAME_SIZE = 40;

// What the combining run knows between its steps.
struct CombineRun {
    bool pathGiven;                          // /D: input files are opened in `directory`
    char directory[PATH_MAX];                // the /D path less one trailing backslash
    char bareName[SPOOL_FILE_NAME_SIZE];     // TRACEBUF.nnn of the current number; messages show it
    char pathName[PATH_MAX];                 // with /D: directory and bare name joined by "%s\%s"
    char temporaryName[TEMPORARY_NAME_SIZE]; // TRACEBUF.TRC is written under this name first
    bool temporaryCreated;                   // a file of that name is this run's to remove
    USHORT highestFile;                      // highest file number taken into TRACEBUF.TRC
    USHORT oldestFile;                       // used file with the earliest date and time
    UCHAR earliest[SPOOL_HEADER_SIZE];       // a header holding the earliest date and time seen
    bool tied[MAX_SPOOL_FILE_NUMBER + 1];    // used files dated exactly as `earliest`
    uint64_t combinedSize;                   // 26 + the payloads of the used files scanned
    FileProtection protection;               // what every used file scanned lets others read
    ULONG totalLength;                       // bytes of TRACEBUF.TRC so far, header included
    HFILE output;                            // TRACEBUF.TRC, open under its temporary name
    UCHAR* fileBuffer;                       // one whole spool file; null while none is held
};

// Takes the /D directory, less one trailing backslash, and names the temporary file. Refuses a
// directory too long to be joined with a file name.
ULONG PrepareCombineRun(CombineRun& run, const SpoolOptions& options);

// Forms the bare name of file n and returns the name to open: the bare name, or with /D the
// directory and the bare name joined.
PCSZ NameInputFile(CombineRun& run, USHORT n);

// Opens file n as an input file (read-only, writing denied to others); the name in bareName.
APIRET OpenInputFile(CombineRun& run, USHORT n, HFILE* handle);

// Prints a message whose conversions are a file name and the return code, flushes, and gives
// the code back.
ULONG ReportNamedFailure(const char* format, const char* name, APIRET rc);

// Sets highestFile to the last number before the first file that cannot be opened.
ULONG ProbeHighestFile(CombineRun& run);

// Reads every header from highestFile down to 0: tests the used files, lowers highestFile below
// an unused one and finds oldestFile.
ULONG ScanSpoolFiles(CombineRun& run);

// Refuses a TRACEBUF.TRC of `combinedSize` bytes, header included, when that does not fit the
// combined header's 32-bit length.
ULONG CheckCombinedSize(uint64_t combinedSize);

// Among used files that share the earliest date and time, finds the oldest by the numbers
// their payloads carry (combiningorder.cpp).
ULONG ResolveTiedOldest(CombineRun& run);

// Removes the temporary files that combining runs of ended processes left in the current
// directory, before this run makes its own.
void RemoveLeftoverTemporaryFiles();

// Copies TRACEBUF.000, whatever it holds, to TRACEBUF.TRC.
ULONG CopyLoneSpoolFile(CombineRun& run);

// Creates TRACEBUF.TRC under its temporary name, positioned behind the header.
ULONG OpenCombinedFile(CombineRun& run);

// Appends the payloads of files start ... end, in ascending order, after the run's line.
ULONG AppendRunOfFiles(CombineRun& run, USHORT start, USHORT end);

// Writes the combined header, closes the file, releases the buffer and gives the file the name
// TRACEBUF.TRC.
ULONG FinishCombinedFile(CombineRun& run);

// Removes this run's temporary file after a failure and gives back the failure's code.
ULONG DiscardTemporaryFile(CombineRun& run, ULONG rc);
