// Writing TRACEBUF.TRC: the copy of a lone TRACEBUF.000, or the payloads joined in time order
// behind the newest file's header. The file is written under a temporary name and takes the
// name TRACEBUF.TRC only once it is complete, so a failure leaves an earlier one as it was.
// The temporary file is this run's alone: created new (a file already there is someone
// else's and stays), removed on a failure, and removed by an interrupt signal that ends the
// process meanwhile; one that a kill -9 left is removed by a later run.
#include "platform/doscalls.h"
#include "platform/fileprotection.h"
#include "platform/interruptremoval.h"
#include "platform/leftovers.h"
#include "spooler/combining.h"
#include "spooler/combiningsteps.h"
#include "spooler/report.h"

#include <cstdio>
#include <cstring>

constexpr ULONG COMBINED_OPEN_ACTION = OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
constexpr ULONG COMBINED_OPEN_MODE = OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYWRITE;
constexpr ULONG FILE_BUFFER_FLAGS = PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_TILE; // 0x53

void RemoveLeftoverTemporaryFiles()
{
    if (RemoveLeftoversOfEndedProcesses(TEMPORARY_NAME_PREFIX, TEMPORARY_NAME_SUFFIX) !=
        NO_ERROR) {
        // A directory that cannot be listed keeps its leftovers; they harm nothing but space,
        // and this run's own file has a name of its own.
    }
}

// Creates the temporary file new, in the protection given, and has an interrupt remove it.
static APIRET CreateTemporaryFile(CombineRun& run, const FileProtection& protection)
{
    APIRET rc = SetNewFileProtection(protection);
    if (rc != NO_ERROR) {
        return rc;
    }
    ULONG action = 0;
    rc = DosOpen(run.temporaryName, &run.output, &action, 0, FILE_NORMAL, COMBINED_OPEN_ACTION,
                 COMBINED_OPEN_MODE, nullptr);
    if (rc != NO_ERROR) {
        return rc;
    }
    run.temporaryCreated = true;
    return SetInterruptRemoval(run.temporaryName);
}

// The temporary file is gone, renamed TRACEBUF.TRC or removed: nothing is left for an
// interrupt to remove, and no later file gets its protection.
static void ForgetTemporaryFile(CombineRun& run)
{
    run.temporaryCreated = false;
    if (ClearInterruptRemoval() != NO_ERROR) {
        // The handlers stay and would remove a file that no longer has the temporary name:
        // nothing, and then the signal ends the process as it would have.
    }
    ClearNewFileProtection();
}

ULONG CopyLoneSpoolFile(CombineRun& run)
{
    printf("Only TRACEBUF.000 to combine. Copying TRACEBUF.000 to TRACEBUF.TRC\n");
    PCSZ source = NameInputFile(run, 0);
    // The copy goes over a temporary file this run has just created, closed to everyone but
    // its owner until the copy gives it the source's protection: so the discard of a failed
    // copy removes only what this run made.
    APIRET rc = CreateTemporaryFile(run, FileProtection{FILE_PROTECTION_OWNER, 0});
    if (rc != NO_ERROR) {
        printf("DosCopy failed, rc=%ul\n", rc);
        return rc;
    }
    rc = DosClose(run.output);
    if (rc != NO_ERROR) {
        printf("DosCopy failed, rc=%ul\n", rc);
        return rc;
    }
    rc = DosCopy(source, run.temporaryName, DCPY_EXISTING);
    if (rc != NO_ERROR) {
        printf("DosCopy failed, rc=%ul\n", rc);
        return rc;
    }
    // Taking the name is the end of the copy, and fails as the copy does.
    rc = DosMove(run.temporaryName, COMBINED_FILE_NAME);
    if (rc != NO_ERROR) {
        printf("DosCopy failed, rc=%ul\n", rc);
        return rc;
    }
    ForgetTemporaryFile(run);
    return NO_ERROR;
}

ULONG OpenCombinedFile(CombineRun& run)
{
    // Created new: a file that happens to have the temporary name is not this run's.
    APIRET rc = CreateTemporaryFile(run, run.protection);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to Open output file TRACEBUF.TRC, rc=%u\n");
    }
    // The header is written last, once the total length is known.
    ULONG position = 0;
    rc = DosSetFilePtr(run.output, SPOOL_HEADER_SIZE, FILE_BEGIN, &position);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to reset file pointer. rc=%u\n");
    }
    run.totalLength = SPOOL_HEADER_SIZE;
    return NO_ERROR;
}

// Reads spool file n whole into a new file buffer and appends its payload.
static ULONG AppendSpoolFile(CombineRun& run, USHORT n)
{
    HFILE input = 0;
    APIRET rc = OpenInputFile(run, n, &input);
    if (rc != NO_ERROR) {
        return ReportNamedFailure("Unable to Open input file %s. rc=%u\n", run.bareName, rc);
    }
    ULONG length = 0;
    ULONG bytesRead = 0;
    rc = DosRead(input, &length, sizeof length, &bytesRead);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to read input buffer. rc=%u\n");
    }
    if (run.fileBuffer != nullptr) {
        rc = DosFreeMem(run.fileBuffer);
        if (rc != NO_ERROR) {
            return ReportFailure(rc, "Unable to free buffer. rc=%u\n");
        }
        run.fileBuffer = nullptr;
    }
    // The scan has tested this length and the sum; only a file rewritten since could break
    // them.
    if (length > MAX_SPOOL_PAYLOAD) {
        printf("Invalid trace buffer file %s.\n", run.bareName);
        return EXIT_INVALID_SPOOL_FILE;
    }
    rc = CheckCombinedSize(static_cast<uint64_t>(run.totalLength) + length);
    if (rc != NO_ERROR) {
        return rc;
    }
    PVOID buffer = nullptr;
    rc = DosAllocMem(&buffer, SPOOL_HEADER_SIZE + length, FILE_BUFFER_FLAGS);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable allocate a file buffer. rc=%u\n");
    }
    run.fileBuffer = static_cast<UCHAR*>(buffer);
    ULONG position = 0;
    rc = DosSetFilePtr(input, 0, FILE_BEGIN, &position);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to reset file pointer. rc=%u\n");
    }
    rc = DosRead(input, run.fileBuffer, SPOOL_HEADER_SIZE + length, &bytesRead);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to read input buffer. rc=%u\n");
    }
    rc = DosClose(input);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to close input buffer. rc=%u\n");
    }
    // The length the buffer was sized for, which the file buffer holds unless the file was
    // rewritten behind the share mode; the write never leaves the buffer.
    run.totalLength += length;
    ULONG written = 0;
    rc = DosWrite(run.output, run.fileBuffer + SPOOL_HEADER_SIZE, length, &written);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to write output buffer. rc=%u\n");
    }
    return NO_ERROR;
}

ULONG AppendRunOfFiles(CombineRun& run, USHORT start, USHORT end)
{
    if (start > end) {
        return NO_ERROR;
    }
    printf("Combining files: TRACEBUF.%03hu through TRACEBUF.%03hu\n",
           static_cast<unsigned short>(start), static_cast<unsigned short>(end));
    for (ULONG n = start; n <= end; n++) {
        ULONG rc = AppendSpoolFile(run, static_cast<USHORT>(n));
        if (rc != NO_ERROR) {
            return rc;
        }
    }
    return NO_ERROR;
}

ULONG FinishCombinedFile(CombineRun& run)
{
    ULONG position = 0;
    APIRET rc = DosSetFilePtr(run.output, 0, FILE_BEGIN, &position);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to reset file pointer. rc=%u\n");
    }
    // The header of the last file appended, the newest, with the size of the whole file.
    memcpy(run.fileBuffer, &run.totalLength, sizeof run.totalLength);
    ULONG written = 0;
    rc = DosWrite(run.output, run.fileBuffer, SPOOL_HEADER_SIZE, &written);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to write output buffer. rc=%u\n");
    }
    // To the end, totalLength: moved from the end, since a position from the beginning is a
    // signed 32-bit offset, which cannot reach past 2 GB.
    rc = DosSetFilePtr(run.output, 0, FILE_END, &position);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to reset file pointer. rc=%u\n");
    }
    rc = DosClose(run.output);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to close output buffer. rc=%u\n");
    }
    rc = DosFreeMem(run.fileBuffer);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to free buffer. rc=%u\n");
    }
    run.fileBuffer = nullptr;
    // The complete file replaces an earlier TRACEBUF.TRC in one step. Failing to take the name
    // is failing to finish the output file.
    rc = DosMove(run.temporaryName, COMBINED_FILE_NAME);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to close output buffer. rc=%u\n");
    }
    ForgetTemporaryFile(run);
    return NO_ERROR;
}

ULONG DiscardTemporaryFile(CombineRun& run, ULONG rc)
{
    if (run.temporaryCreated) {
        APIRET deleteRc = DosDelete(run.temporaryName);
        if (deleteRc != NO_ERROR) {
            // The failure already reported is the run's result; a file that cannot be removed
            // now is removed as a leftover by a later run.
        }
    }
    ForgetTemporaryFile(run);
    return rc;
}
