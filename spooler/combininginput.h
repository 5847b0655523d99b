// The spool files that combining reads: where they are (the current directory, or the one /D
// names), their names, and how each is opened. Nothing here writes.
#pragma once

#include "platform/os2def.h"
#include "spooler/options.h"
#include "spooler/spoolfilename.h"
#include "tracefile/spoolheader.h"

#include <climits>

constexpr ULONG MAX_SPOOL_PAYLOAD = 0xFFFFFFFF - SPOOL_HEADER_SIZE; // header and payload in 32 bits

// Where the input files are, and the names of the one in hand.
struct CombineInput {
    bool pathGiven;                      // /D: input files are opened in `directory`
    char directory[PATH_MAX];            // the /D path less one trailing backslash
    char bareName[SPOOL_FILE_NAME_SIZE]; // TRACEBUF.nnn of the current number; messages show it
    char pathName[PATH_MAX];             // with /D: directory and bare name joined by "%s\%s"
};

// Takes the /D directory, less one trailing backslash. Refuses a directory too long to be
// joined with a file name.
ULONG TakeInputDirectory(CombineInput& input, const SpoolOptions& options);

// Forms the bare name of file n and returns the name to open: the bare name, or with /D the
// directory and the bare name joined.
PCSZ NameInputFile(CombineInput& input, USHORT n);

// Opens file n as an input file (read-only, writing denied to others); the name in bareName.
APIRET OpenInputFile(CombineInput& input, USHORT n, HFILE* handle);

// Prints a message whose conversions are a file name and the return code, flushes, and gives
// the code back.
ULONG ReportNamedFailure(const char* format, const char* name, APIRET rc);
