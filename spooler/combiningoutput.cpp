// TRACEBUF.TRC is written under a temporary name and takes its name only once it is complete,
// so a failure leaves an earlier one as it was.
// The temporary file is this run's alone: created new (a file already there is someone
// else's and stays), removed on a failure, and removed by an interrupt signal that ends the
// process meanwhile; one that a kill -9 left is removed by a later run.
#include "spooler/combiningoutput.h"

#include "platform/bytecopy.h"
#include "platform/doscalls.h"
#include "platform/interruptremoval.h"
#include "platform/leftovers.h"
#include "spooler/combining.h"
#include "spooler/report.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

constexpr uint64_t MAX_COMBINED_SIZE = 0xFFFFFFFF; // the combined header's length is 32 bits
constexpr PCSZ COMBINED_FILE_NAME = "TRACEBUF.TRC";
// TRACEBUF.TRC is written as "TRACEBUF.TRC.<process id>.tmp" first.
constexpr PCSZ TEMPORARY_NAME_PREFIX = "TRACEBUF.TRC.";
constexpr PCSZ TEMPORARY_NAME_SUFFIX = ".tmp";

constexpr ULONG COMBINED_OPEN_ACTION = OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
constexpr ULONG COMBINED_OPEN_MODE = OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYWRITE;

void InitCombinedOutput(CombinedOutput& output)
{
    snprintf(output.temporaryName, sizeof output.temporaryName, "%s%ld%s", TEMPORARY_NAME_PREFIX,
             static_cast<long>(getpid()), TEMPORARY_NAME_SUFFIX);
    output.temporaryCreated = false;
    output.totalLength = 0;
    output.handle = 0;
    memset(output.header, 0, sizeof output.header);
}

ULONG CheckCombinedSize(uint64_t combinedSize)
{
    if (combinedSize > MAX_COMBINED_SIZE) {
        printf("Spool files too large to combine: TRACEBUF.TRC would be %llu bytes, more than "
               "%llu.\n",
               static_cast<unsigned long long>(combinedSize),
               static_cast<unsigned long long>(MAX_COMBINED_SIZE));
        fflush(stdout);
        return EXIT_COMBINED_TOO_LARGE;
    }
    return NO_ERROR;
}

void RemoveLeftoverTemporaryFiles()
{
    if (RemoveLeftoversOfEndedProcesses(TEMPORARY_NAME_PREFIX, TEMPORARY_NAME_SUFFIX) !=
        NO_ERROR) {
        // A directory that cannot be listed keeps its leftovers; they harm nothing but space,
        // and this run's own file has a name of its own.
    }
}

// Creates the temporary file new, in the protection given, and has an interrupt remove it.
static APIRET CreateTemporaryFile(CombinedOutput& output, const FileProtection& protection)
{
    APIRET rc = SetNewFileProtection(protection);
    if (rc != NO_ERROR) {
        return rc;
    }
    ULONG action = 0;
    rc = DosOpen(output.temporaryName, &output.handle, &action, 0, FILE_NORMAL,
                 COMBINED_OPEN_ACTION, COMBINED_OPEN_MODE, nullptr);
    if (rc != NO_ERROR) {
        return rc;
    }
    output.temporaryCreated = true;
    return SetInterruptRemoval(output.temporaryName);
}

// The temporary file is gone, renamed TRACEBUF.TRC or removed: nothing is left for an
// interrupt to remove, and no later file gets its protection.
static void ForgetTemporaryFile(CombinedOutput& output)
{
    output.temporaryCreated = false;
    if (ClearInterruptRemoval() != NO_ERROR) {
        // The handlers stay and would remove a file that no longer has the temporary name:
        // nothing, and then the signal ends the process as it would have.
    }
    ClearNewFileProtection();
}

ULONG CopyLoneSpoolFile(CombinedOutput& output, CombineInput& input)
{
    printf("Only TRACEBUF.000 to combine. Copying TRACEBUF.000 to TRACEBUF.TRC\n");
    PCSZ source = NameInputFile(input, 0);
    // The copy goes over a temporary file this run has just created, closed to everyone but
    // its owner until the copy gives it the source's protection: so the discard of a failed
    // copy removes only what this run made.
    APIRET rc = CreateTemporaryFile(output, FileProtection{FILE_PROTECTION_OWNER, 0});
    if (rc != NO_ERROR) {
        printf("DosCopy failed, rc=%ul\n", rc);
        return rc;
    }
    rc = DosClose(output.handle);
    if (rc != NO_ERROR) {
        printf("DosCopy failed, rc=%ul\n", rc);
        return rc;
    }
    rc = DosCopy(source, output.temporaryName, DCPY_EXISTING);
    if (rc != NO_ERROR) {
        printf("DosCopy failed, rc=%ul\n", rc);
        return rc;
    }
    // Taking the name is the end of the copy, and fails as the copy does.
    rc = DosMove(output.temporaryName, COMBINED_FILE_NAME);
    if (rc != NO_ERROR) {
        printf("DosCopy failed, rc=%ul\n", rc);
        return rc;
    }
    ForgetTemporaryFile(output);
    return NO_ERROR;
}

ULONG OpenCombinedFile(CombinedOutput& output, const FileProtection& protection)
{
    // Created new: a file that happens to have the temporary name is not this run's.
    APIRET rc = CreateTemporaryFile(output, protection);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to Open output file TRACEBUF.TRC, rc=%u\n");
    }
    // The header is written last, once the total length is known.
    ULONG position = 0;
    rc = DosSetFilePtr(output.handle, SPOOL_HEADER_SIZE, FILE_BEGIN, &position);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to reset file pointer. rc=%u\n");
    }
    output.totalLength = SPOOL_HEADER_SIZE;
    return NO_ERROR;
}

// Appends the payload of spool file n, copied from the file into TRACEBUF.TRC without passing
// through a buffer of the run's own.
static ULONG AppendSpoolFile(CombinedOutput& output, CombineInput& input,
                             const CombineSelection& selection, USHORT n)
{
    HFILE spoolFile = 0;
    APIRET rc = TakeInputFile(input, n, &spoolFile);
    if (rc != NO_ERROR) {
        return ReportNamedFailure("Unable to Open input file %s. rc=%u\n", input.bareName, rc);
    }
    // The scan has tested this length against the file's size and the sum against 4 GB.
    const UCHAR* header = selection.headers[n];
    ULONG length = SpoolFileLength(header);
    rc = CheckCombinedSize(static_cast<uint64_t>(output.totalLength) + length);
    if (rc != NO_ERROR) {
        return rc;
    }
    ULONG copied = 0;
    // From behind the header, wherever the scan left the file pointer.
    rc = CopyFileBytesAt(spoolFile, SPOOL_HEADER_SIZE, output.handle, length, &copied);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to write output buffer. rc=%u\n");
    }
    // Cut short since the scan measured it, behind the share mode's back: what it holds now
    // is not what was tested.
    if (copied != length) {
        printf("Invalid trace buffer file %s.\n", input.bareName);
        return EXIT_INVALID_SPOOL_FILE;
    }
    rc = CloseInputFile(input, n, spoolFile);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to close input buffer. rc=%u\n");
    }
    output.totalLength += length;
    memcpy(output.header, header, sizeof output.header);
    return NO_ERROR;
}

ULONG AppendRunOfFiles(CombinedOutput& output, CombineInput& input,
                       const CombineSelection& selection, USHORT start, USHORT end)
{
    if (start > end) {
        return NO_ERROR;
    }
    printf("Combining files: TRACEBUF.%03hu through TRACEBUF.%03hu\n",
           static_cast<unsigned short>(start), static_cast<unsigned short>(end));
    for (ULONG n = start; n <= end; n++) {
        ULONG rc = AppendSpoolFile(output, input, selection, static_cast<USHORT>(n));
        if (rc != NO_ERROR) {
            return rc;
        }
    }
    return NO_ERROR;
}

ULONG FinishCombinedFile(CombinedOutput& output)
{
    ULONG position = 0;
    APIRET rc = DosSetFilePtr(output.handle, 0, FILE_BEGIN, &position);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to reset file pointer. rc=%u\n");
    }
    // The header of the last file appended, the newest, with the size of the whole file.
    memcpy(output.header, &output.totalLength, sizeof output.totalLength);
    ULONG written = 0;
    rc = DosWrite(output.handle, output.header, SPOOL_HEADER_SIZE, &written);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to write output buffer. rc=%u\n");
    }
    // To the end, totalLength: moved from the end, since a position from the beginning is a
    // signed 32-bit offset, which cannot reach past 2 GB.
    rc = DosSetFilePtr(output.handle, 0, FILE_END, &position);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to reset file pointer. rc=%u\n");
    }
    rc = DosClose(output.handle);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to close output buffer. rc=%u\n");
    }
    // The complete file replaces an earlier TRACEBUF.TRC in one step. Failing to take the name
    // is failing to finish the output file.
    rc = DosMove(output.temporaryName, COMBINED_FILE_NAME);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to close output buffer. rc=%u\n");
    }
    ForgetTemporaryFile(output);
    return NO_ERROR;
}

ULONG DiscardTemporaryFile(CombinedOutput& output, ULONG rc)
{
    if (output.temporaryCreated) {
        APIRET deleteRc = DosDelete(output.temporaryName);
        if (deleteRc != NO_ERROR) {
            // The failure already reported is the run's result; a file that cannot be removed
            // now is removed as a leftover by a later run.
        }
    }
    ForgetTemporaryFile(output);
    return rc;
}
