#include "spooler/combininginput.h"

#include "platform/doscalls.h"
#include "spooler/combining.h"
#include "spooler/report.h"

#include <cstdio>
#include <cstring>

// Handles kept free beside the inputs held: TRACEBUF.TRC, the two files of a copy of
// TRACEBUF.000, and the listing of a directory.
constexpr ULONG HANDLE_RESERVE = 4;

ULONG TakeInputDirectory(CombineInput& input, const SpoolOptions& options)
{
    input.pathGiven = options.pathGiven;
    if (!input.pathGiven) {
        return NO_ERROR;
    }
    size_t length = strnlen(options.path, sizeof input.directory);
    if (length < sizeof input.directory) {
        memcpy(input.directory, options.path, length + 1);
        // One trailing backslash goes; one before it stays.
        if (length > 0 && input.directory[length - 1] == '\\') {
            input.directory[--length] = '\0';
        }
    }
    // Room for the backslash, the bare name and its terminator behind the directory.
    if (length + 1 + SPOOL_FILE_NAME_SIZE > sizeof input.pathName) {
        PrintMessage("Path specified with /D is too long.\n");
        return EXIT_PATH_TOO_LONG;
    }
    return NO_ERROR;
}

void ExtendInputFileHandles(CombineInput& input, const SpoolOptions& options)
{
    // The command line keeps /C and /F at 999 or below.
    LONG files = options.fileCount >= 1 ? options.fileCount + 1 : INPUT_FILE_SLOTS;
    LONG requested = files + static_cast<LONG>(HANDLE_RESERVE);
    ULONG newMaximum = 0;
    APIRET rc = DosSetRelMaxFH(&requested, &newMaximum);
    if (rc != NO_ERROR) {
        // Holding the files saves time and nothing else: without the room, each step opens
        // the file it needs and closes it again, and the run goes on.
        input.handleLimit = 0;
        return;
    }
    // Handles are given out lowest number first, so one below this leaves the reserve free.
    input.handleLimit = newMaximum > HANDLE_RESERVE ? newMaximum - HANDLE_RESERVE : 0;
}

PCSZ NameInputFile(CombineInput& input, USHORT n)
{
    SpoolFileName(n, input.bareName);
    if (!input.pathGiven) {
        return input.bareName;
    }
    // The directory, a backslash and the bare name, as "%s\%s" joins them; always fits, since
    // TakeInputDirectory has refused longer directories.
    size_t length = strlen(input.directory);
    memcpy(input.pathName, input.directory, length);
    input.pathName[length] = '\\';
    memcpy(input.pathName + length + 1, input.bareName, SPOOL_FILE_NAME_SIZE);
    return input.pathName;
}

// Opens input file n read-only and notes its protection and size. Writing denied to others:
// a file that a spooler holds open for writing is not opened, and none is written while it is
// held.
static APIRET OpenInputFile(CombineInput& input, USHORT n, PCSZ name, HFILE* handle)
{
    return OpenExistingFile(name, OPEN_ACCESS_READONLY | OPEN_SHARE_DENYWRITE, handle,
                            &input.protections[n], &input.sizes[n]);
}

static bool HoldsAnyFile(const CombineInput& input)
{
    for (bool held : input.held) {
        if (held) {
            return true;
        }
    }
    return false;
}

APIRET TakeInputFile(CombineInput& input, USHORT n, HFILE* handle)
{
    PCSZ name = NameInputFile(input, n);
    if (input.held[n]) {
        *handle = input.handles[n];
        return NO_ERROR;
    }
    APIRET rc = OpenInputFile(input, n, name, handle);
    if (rc == ERROR_TOO_MANY_OPEN_FILES && HoldsAnyFile(input)) {
        // Other descriptors of the process have left less room than the limit said: the files
        // held are let go, and from now on each step opens the file it needs.
        ReleaseInputFiles(input);
        input.handleLimit = 0;
        rc = OpenInputFile(input, n, name, handle);
    }
    if (rc != NO_ERROR) {
        return rc;
    }
    if (*handle < input.handleLimit) {
        input.held[n] = true;
        input.handles[n] = *handle;
    }
    return NO_ERROR;
}

APIRET PutBackInputFile(CombineInput& input, USHORT n, HFILE handle)
{
    if (input.held[n]) {
        return NO_ERROR;
    }
    return DosClose(handle);
}

APIRET CloseInputFile(CombineInput& input, USHORT n, HFILE handle)
{
    input.held[n] = false;
    return DosClose(handle);
}

void ReleaseInputFiles(CombineInput& input)
{
    for (USHORT n = 0; n < INPUT_FILE_SLOTS; n++) {
        if (!input.held[n]) {
            continue;
        }
        input.held[n] = false;
        if (DosClose(input.handles[n]) != NO_ERROR) {
            // Only read from, and read no more: nothing depends on this close.
        }
    }
}

ULONG ReportNamedFailure(const char* format, const char* name, APIRET rc)
{
    printf(format, name, rc);
    fflush(stdout);
    return rc;
}
