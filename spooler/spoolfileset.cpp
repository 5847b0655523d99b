#include "spooler/spoolfileset.h"

#include "kerneltrace/bufferaccess.h"
#include "kerneltrace/kerneltrace.h"
#include "platform/doscalls.h"
#include "platform/fileprotection.h"
#include "spooler/rasdata.h"
#include "spooler/report.h"
#include "spooler/spoolfilename.h"
#include "spooler/termination.h"

#include <cstdio>

constexpr ULONG SPOOL_OPEN_ACTION = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS;
constexpr ULONG PREALLOCATION_OPEN_MODE =
    OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYWRITE | OPEN_FLAGS_WRITE_THROUGH;
constexpr ULONG WORKING_OPEN_MODE = OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYWRITE;

void InitSpoolFileSet(SpoolFileSet& set, LONG fileCount)
{
    for (HFILE& handle : set.handles) {
        handle = SPOOL_FILE_NOT_OPEN;
    }
    set.currentFile = 0;
    set.cycleCount = 1;
    set.fileCount = fileCount;
}

ULONG ExtendFileHandles(LONG fileCount)
{
    LONG requested = fileCount;
    ULONG newMaximum = 0;
    APIRET rc = DosSetRelMaxFH(&requested, &newMaximum);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable extend number of file handles. rc=%u\n");
    }
    return NO_ERROR;
}

static ULONG ReportOpenFailure(const char* name, APIRET rc)
{
    printf("Unable to Open output file %s. rc=%u\n", name, rc);
    fflush(stdout);
    return rc;
}

// The spool files hold copies of the system trace buffer, so they let no more users read them
// than the buffer does. A buffer that cannot be looked at now (the first copy will say why)
// leaves them to their owner alone.
static FileProtection SpoolFileProtection()
{
    FileProtection protection = {FILE_PROTECTION_OWNER, 0};
    if (TraceBufferProtection(&protection) != 0) {
        protection = FileProtection{FILE_PROTECTION_OWNER, 0};
    }
    return protection;
}

// One file after the other: file n is pre-allocated and opened before file n + 1 is touched.
ULONG OpenSpoolFiles(SpoolFileSet& set, bool preallocate, bool writeThrough, const void* buffer)
{
    char name[SPOOL_FILE_NAME_SIZE];
    ULONG action = 0;
    APIRET rc = SetNewFileProtection(SpoolFileProtection());
    if (rc != NO_ERROR) {
        SpoolFileName(0, name);
        return ReportOpenFailure(name, rc);
    }
    for (LONG n = 0; n < set.fileCount; n++) {
        SpoolFileName(static_cast<USHORT>(n), name);
        if (preallocate) {
            // Always written through, whatever /W says: the space is on the disk before
            // spooling starts.
            rc = DosOpen(name, &set.handles[n], &action, LOCAL_TRACE_BUFFER_SIZE, FILE_NORMAL,
                         SPOOL_OPEN_ACTION, PREALLOCATION_OPEN_MODE, nullptr);
            if (rc != NO_ERROR) {
                return ReportOpenFailure(name, rc);
            }
            ULONG written = 0;
            rc = DosWrite(set.handles[n], buffer, LOCAL_TRACE_BUFFER_SIZE, &written);
            if (rc != NO_ERROR) {
                return ReportFailure(rc, "Unable to write output buffer. rc=%u\n");
            }
            rc = DosClose(set.handles[n]);
            set.handles[n] = SPOOL_FILE_NOT_OPEN;
            if (rc != NO_ERROR) {
                return ReportFailure(rc, "Unable to close output buffer. rc=%u\n");
            }
        }
        ULONG openMode = WORKING_OPEN_MODE | (writeThrough ? OPEN_FLAGS_WRITE_THROUGH : 0);
        rc = DosOpen(name, &set.handles[n], &action, LOCAL_TRACE_BUFFER_SIZE, FILE_NORMAL,
                     SPOOL_OPEN_ACTION, openMode, nullptr);
        if (rc != NO_ERROR) {
            return ReportOpenFailure(name, rc);
        }
    }
    return NO_ERROR;
}

ULONG WriteSpoolFile(SpoolFileSet& set, const void* data, ULONG length)
{
    // The rewind to offset 0 and the write in one system call; each still fails with its own
    // line. Success is the return code alone: the layer never reports a short write as success.
    ULONG rewindRc = NO_ERROR;
    ULONG written = 0;
    APIRET rc = DosSetFilePtrAndWrite(set.handles[set.currentFile], 0, data, length, &written,
                                      &rewindRc);
    if (rewindRc != NO_ERROR) {
        return ReportFailure(rewindRc, "Unable to reset file pointer. rc=%u\n");
    }
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to write output buffer. rc=%u\n");
    }
    rasData.lastFileNumber = set.currentFile;
    return NO_ERROR;
}

ULONG WriteBehindSpoolFile(SpoolFileSet& set)
{
    APIRET rc = DosSetFileCache(set.handles[set.currentFile], FILE_CACHE_START_WRITE);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to write output buffer. rc=%u\n");
    }
    // One file alone is written over in place and keeps its pages; a file not yet written in
    // this run has nothing to give back.
    if (set.fileCount < 2 || (set.currentFile == 0 && set.cycleCount <= 1)) {
        return NO_ERROR;
    }
    USHORT previous = static_cast<USHORT>((set.currentFile + set.fileCount - 1) % set.fileCount);
    rc = DosSetFileCache(set.handles[previous], FILE_CACHE_FORGET);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to write output buffer. rc=%u\n");
    }
    return NO_ERROR;
}

void AdvanceSpoolFile(SpoolFileSet& set, bool recycle)
{
    set.currentFile = static_cast<USHORT>((set.currentFile + 1) % set.fileCount);
    if (set.currentFile == 0) {
        // Every file has been written once more; without recycling the run ends after this
        // pass (the loop finishes it and stops at its next test).
        if (!recycle) {
            running.store(0);
        }
        set.cycleCount++;
    }
}

// Closes the files still open, in ascending order; with stopAtFailure only up to the first close
// that fails. A file whose close was tried counts as closed, failed or not: Linux has released
// the descriptor either way, and it may belong to another open by now. Returns the first
// failing close's code.
static APIRET CloseOpenFiles(SpoolFileSet& set, bool stopAtFailure)
{
    APIRET firstFailure = NO_ERROR;
    for (LONG n = 0; n < set.fileCount; n++) {
        if (set.handles[n] == SPOOL_FILE_NOT_OPEN) {
            continue;
        }
        APIRET rc = DosClose(set.handles[n]);
        set.handles[n] = SPOOL_FILE_NOT_OPEN;
        if (rc != NO_ERROR && firstFailure == NO_ERROR) {
            firstFailure = rc;
            if (stopAtFailure) {
                break;
            }
        }
    }
    return firstFailure;
}

ULONG CloseSpoolFiles(SpoolFileSet& set)
{
    APIRET rc = CloseOpenFiles(set, true);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to close output buffer. rc=%u\n");
    }
    return NO_ERROR;
}

void ReleaseSpoolFiles(SpoolFileSet& set)
{
    if (CloseOpenFiles(set, false) != NO_ERROR) {
        // The failure that ended the run is its result and has its line; a close that fails
        // now adds nothing a user could act on.
    }
}
