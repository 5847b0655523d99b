// The spool files that combining reads: where they are (the current directory, or the one /D
// names), their names, and their handles. Nothing here writes.
//
// Each input file is opened once, by the first step that needs it, and stays open (writing
// denied to others) until its payload is copied or the run ends, so the probe, the scan and the
// copy see one and the same file. Where the handle limit leaves no room to hold every file, a
// file is opened by each step that needs it and closed again after it.
#pragma once

#include "platform/fileprotection.h"
#include "platform/os2def.h"
#include "spooler/options.h"
#include "spooler/spoolfilename.h"
#include "tracefile/spoolheader.h"

#include <climits>
#include <cstdint>

constexpr ULONG MAX_SPOOL_PAYLOAD = 0xFFFFFFFF - SPOOL_HEADER_SIZE; // header and payload in 32 bits
constexpr USHORT INPUT_FILE_SLOTS = MAX_SPOOL_FILE_NUMBER + 1;   // TRACEBUF.000 ... TRACEBUF.999

// Where the input files are, the names of the one in hand, and the handles held.
struct CombineInput {
    bool pathGiven;                      // /D: input files are opened in `directory`
    char directory[PATH_MAX];            // the /D path less one trailing backslash
    char bareName[SPOOL_FILE_NAME_SIZE]; // TRACEBUF.nnn of the current number; messages show it
    char pathName[PATH_MAX];             // with /D: directory and bare name joined by "%s\%s"
    ULONG handleLimit;                   // handles below this number may be held
    bool held[INPUT_FILE_SLOTS];         // entry n: TRACEBUF.nnn is open as handles[n]
    HFILE handles[INPUT_FILE_SLOTS];     // entry n: its handle while held
    // Entry n: what the latest open of TRACEBUF.nnn found, its protection and its size. Held,
    // the file has been closed to writers since.
    FileProtection protections[INPUT_FILE_SLOTS];
    uint64_t sizes[INPUT_FILE_SLOTS];
};

// Takes the /D directory, less one trailing backslash. Refuses a directory too long to be
// joined with a file name.
ULONG TakeInputDirectory(CombineInput& input, const SpoolOptions& options);

// Raises the handle limit so that every input file that the run may open (fileCount + 1 of
// them, or all 1000 for the probe) can be held beside TRACEBUF.TRC and a copy's two files.
// Where the limit cannot be raised, no file is held.
void ExtendInputFileHandles(CombineInput& input, const SpoolOptions& options);

// Forms the bare name of file n and returns the name to open: the bare name, or with /D the
// directory and the bare name joined.
PCSZ NameInputFile(CombineInput& input, USHORT n);

// The handle of file n: the one held since its first open, or a new open (read-only, writing
// denied to others), held when the limit leaves room; a new open also notes the file's
// protection and size. The name in bareName. Returns the open's code.
APIRET TakeInputFile(CombineInput& input, USHORT n, HFILE* handle);

// Gives back the handle that TakeInputFile gave: a held one stays open, any other is closed
// (the close's code).
APIRET PutBackInputFile(CombineInput& input, USHORT n, HFILE handle);

// Closes the handle of file n, held or not, once the run needs it no more (the close's code).
APIRET CloseInputFile(CombineInput& input, USHORT n, HFILE handle);

// Closes every handle still held, at the end of the run; nothing is read through them any
// more.
void ReleaseInputFiles(CombineInput& input);

// Prints a message whose conversions are a file name and the return code, flushes, and gives
// the code back.
ULONG ReportNamedFailure(const char* format, const char* name, APIRET rc);
