#include "spooler/combininginput.h"

#include "platform/doscalls.h"
#include "spooler/combining.h"
#include "spooler/report.h"

#include <cstdio>
#include <cstring>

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

APIRET OpenInputFile(CombineInput& input, USHORT n, HFILE* handle)
{
    PCSZ name = NameInputFile(input, n);
    ULONG action = 0;
    // Writing denied to others: a file that a spooler holds open for writing is not opened.
    return DosOpen(name, handle, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                   OPEN_ACCESS_READONLY | OPEN_SHARE_DENYWRITE, nullptr);
}

ULONG ReportNamedFailure(const char* format, const char* name, APIRET rc)
{
    printf(format, name, rc);
    fflush(stdout);
    return rc;
}
