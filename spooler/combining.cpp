// The combining run mode: its steps in order, and the names of its input files.
#include "spooler/combining.h"

#include "platform/doscalls.h"
#include "spooler/combiningsteps.h"
#include "spooler/report.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

ULONG RunCombining(const SpoolOptions& options)
{
    CombineRun run = {};
    ULONG rc = PrepareCombineRun(run, options);
    if (rc != NO_ERROR) {
        return rc;
    }
    // The command line keeps /C and /F at 999 or below.
    if (options.fileCount >= 1) {
        run.highestFile = static_cast<USHORT>(options.fileCount);
    } else {
        rc = ProbeHighestFile(run);
        if (rc != NO_ERROR) {
            return rc;
        }
    }
    if (run.highestFile != 0) {
        rc = ScanSpoolFiles(run);
        if (rc != NO_ERROR) {
            return rc;
        }
    }
    if (run.highestFile != 0) {
        rc = CheckCombinedSize(run.combinedSize);
        if (rc != NO_ERROR) {
            return rc;
        }
        rc = ResolveTiedOldest(run);
        if (rc != NO_ERROR) {
            return rc;
        }
    }
    RemoveLeftoverTemporaryFiles();
    // TRACEBUF.000 alone: found alone by the probe, or every file above it was unused.
    if (run.highestFile == 0) {
        rc = CopyLoneSpoolFile(run);
        if (rc != NO_ERROR) {
            return DiscardTemporaryFile(run, rc);
        }
        return NO_ERROR;
    }
    rc = OpenCombinedFile(run);
    if (rc != NO_ERROR) {
        return DiscardTemporaryFile(run, rc);
    }
    // The ring was rewritten in turn: from the oldest file up to the highest, then from
    // TRACEBUF.000 up to the one before the oldest.
    rc = AppendRunOfFiles(run, run.oldestFile, run.highestFile);
    if (rc != NO_ERROR) {
        return DiscardTemporaryFile(run, rc);
    }
    if (run.oldestFile > 0) {
        rc = AppendRunOfFiles(run, 0, static_cast<USHORT>(run.oldestFile - 1));
        if (rc != NO_ERROR) {
            return DiscardTemporaryFile(run, rc);
        }
    }
    rc = FinishCombinedFile(run);
    if (rc != NO_ERROR) {
        return DiscardTemporaryFile(run, rc);
    }
    printf("Combined trace file TRACEBUF.TRC created.\n");
    return NO_ERROR;
}

ULONG PrepareCombineRun(CombineRun& run, const SpoolOptions& options)
{
    // Unique to the process, in the current directory, where TRACEBUF.TRC goes.
    snprintf(run.temporaryName, sizeof run.temporaryName, "%s.%ld.tmp", COMBINED_FILE_NAME,
             static_cast<long>(getpid()));
    run.pathGiven = options.pathGiven;
    if (!run.pathGiven) {
        return NO_ERROR;
    }
    size_t length = strnlen(options.path, sizeof run.directory);
    if (length < sizeof run.directory) {
        memcpy(run.directory, options.path, length + 1);
        // One trailing backslash goes; one before it stays.
        if (length > 0 && run.directory[length - 1] == '\\') {
            run.directory[--length] = '\0';
        }
    }
    // Room for the backslash, the bare name and its terminator behind the directory.
    if (length + 1 + SPOOL_FILE_NAME_SIZE > sizeof run.pathName) {
        PrintMessage("Path specified with /D is too long.\n");
        return EXIT_PATH_TOO_LONG;
    }
    return NO_ERROR;
}

PCSZ NameInputFile(CombineRun& run, USHORT n)
{
    SpoolFileName(n, run.bareName);
    if (!run.pathGiven) {
        return run.bareName;
    }
    // The directory, a backslash and the bare name, as "%s\%s" joins them; always fits, since
    // PrepareCombineRun has refused longer directories.
    size_t length = strlen(run.directory);
    memcpy(run.pathName, run.directory, length);
    run.pathName[length] = '\\';
    memcpy(run.pathName + length + 1, run.bareName, SPOOL_FILE_NAME_SIZE);
    return run.pathName;
}

ULONG ReportNamedFailure(const char* format, const char* name, APIRET rc)
{
    printf(format, name, rc);
    fflush(stdout);
    return rc;
}

APIRET OpenInputFile(CombineRun& run, USHORT n, HFILE* handle)
{
    PCSZ name = NameInputFile(run, n);
    ULONG action = 0;
    // Writing denied to others: a file that a spooler holds open for writing is not opened.
    return DosOpen(name, handle, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                   OPEN_ACCESS_READONLY | OPEN_SHARE_DENYWRITE, nullptr);
}
