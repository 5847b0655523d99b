// Finding the spool files to combine: the probe for the highest number and the scan of their
// headers, through the handles that stay open until the copy. Nothing is written here.
#include "spooler/combiningselection.h"

#include "platform/doscalls.h"
#include "spooler/combining.h"
#include "spooler/hints.h"
#include "spooler/report.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

ULONG ProbeHighestFile(CombineInput& input, CombineSelection& selection)
{
    for (USHORT n = 0; n <= MAX_SPOOL_FILE_NUMBER; n++) {
        // Any failing open ends the probe, whatever its code: a file held open for writing
        // counts as missing.
        HFILE handle = 0;
        APIRET rc = TakeInputFile(input, n, &handle);
        if (rc != NO_ERROR) {
            if (n == 0) {
                printf("TRACEBUF.nnn file(s) not found.\n");
                // The line is the same for every cause; two of them a user can act on.
                if (rc == ERROR_SHARING_VIOLATION) {
                    HintAtSpoolFilesInUse();
                } else if (rc == ERROR_PATH_NOT_FOUND && input.pathGiven) {
                    HintAtMissingDirectory(input.directory);
                }
                return EXIT_NO_SPOOL_FILES;
            }
            return NO_ERROR;
        }
        // Held for the scan and the copy; closed only where the handle limit leaves no room.
        rc = PutBackInputFile(input, n, handle);
        if (rc != NO_ERROR) {
            return ReportNamedFailure("Unable to close input file %s. rc=%u\n", input.bareName,
                                      rc);
        }
        selection.highestFile = n;
    }
    return NO_ERROR;
}

// True when a file of fileSize bytes holds the header and all `length` payload bytes.
static bool HoldsWholePayload(ULONG length, uint64_t fileSize)
{
    return length <= MAX_SPOOL_PAYLOAD && fileSize >= SPOOL_HEADER_SIZE + length;
}

// Before any date is seen every byte of the earliest time is 0xFF, later than any real date;
// no file is tied, nothing is to be joined yet, and nothing narrows the protection.
static void ForgetFilesScanned(CombineSelection& selection)
{
    memset(selection.earliest, 0xFF, sizeof selection.earliest);
    selection.oldestFile = 0;
    memset(selection.tied, 0, sizeof selection.tied);
    selection.combinedSize = SPOOL_HEADER_SIZE;
    selection.protection = FileProtection{
        FILE_PROTECTION_OWNER | FILE_PROTECTION_GROUP_READ | FILE_PROTECTION_OTHERS_READ, 0};
}

// TRACEBUF.TRC lets no more users read it than every file joined into it does: the read bits
// that all of them have, the group's only when they share their group.
static void NarrowProtection(CombineSelection& selection, const FileProtection& file,
                             bool firstFile)
{
    if (!firstFile && file.group != selection.protection.group) {
        selection.protection.permissions &= ~FILE_PROTECTION_GROUP_READ;
    }
    selection.protection.permissions &= file.permissions;
    selection.protection.group = file.group;
}

// Notes a used file's date: earlier than all before makes it the only one at the earliest
// time; equal adds it to those that share it. Scanning downwards with equality counting makes
// the lowest number of them the oldest, unless their payloads tell otherwise.
static void NoteDate(CombineSelection& selection, USHORT n, const UCHAR* header)
{
    int order = CompareSpoolFileTimes(header, selection.earliest);
    if (order > 0) {
        return;
    }
    if (order < 0) {
        memset(selection.tied, 0, sizeof selection.tied);
    }
    selection.tied[n] = true;
    selection.oldestFile = n;
    memcpy(selection.earliest, header, sizeof selection.earliest);
}

ULONG ScanSpoolFiles(CombineInput& input, CombineSelection& selection)
{
    UCHAR header[SPOOL_HEADER_SIZE];
    ForgetFilesScanned(selection);
    // Downwards and with equality counting, so that among equal dates and times the lowest
    // number becomes the oldest.
    for (LONG number = selection.highestFile; number >= 0; number--) {
        USHORT n = static_cast<USHORT>(number);
        HFILE handle = 0;
        APIRET rc = TakeInputFile(input, n, &handle);
        if (rc != NO_ERROR) {
            return ReportNamedFailure("Unable to Open input file %s. rc=%u\n", input.bareName, rc);
        }
        // Bytes that a file shorter than the header does not have read as zero.
        memset(header, 0, sizeof header);
        ULONG bytesRead = 0;
        rc = DosRead(handle, header, SPOOL_HEADER_SIZE, &bytesRead);
        if (rc != NO_ERROR) {
            return ReportFailure(rc, "Unable to read input buffer. rc=%u\n");
        }
        // The file's size, so that a payload cut short is refused before anything is written,
        // and who may read it: as its open found them.
        const FileProtection fileProtection = input.protections[n];
        const uint64_t fileSize = input.sizes[n];
        rc = PutBackInputFile(input, n, handle);
        if (rc != NO_ERROR) {
            return ReportFailure(rc, "Unable to close input buffer. rc=%u\n");
        }
        // The copy takes the payload's length, and the combined header, from here.
        memcpy(selection.headers[n], header, sizeof header);
        ULONG length = SpoolFileLength(header);
        if (length == 0) {
            printf("%s is unused - ignored.\n", input.bareName);
            if (n == 0) {
                printf("No used TRACEBUF.nnn files found.\n");
                return EXIT_NO_SPOOL_FILES;
            }
            selection.highestFile = static_cast<USHORT>(n - 1);
            // The files above are not combined, so they take no part in the search for the
            // oldest, the size or the protection: the runs then cover 0 ... highestFile and
            // meet no unused file.
            ForgetFilesScanned(selection);
            continue;
        }
        if (!IsSpoolFileHeaderValid(header) || !HoldsWholePayload(length, fileSize)) {
            printf("Invalid trace buffer file %s.\n", input.bareName);
            return EXIT_INVALID_SPOOL_FILE;
        }
        NarrowProtection(selection, fileProtection, selection.combinedSize == SPOOL_HEADER_SIZE);
        selection.combinedSize += length;
        NoteDate(selection, n, header);
    }
    return NO_ERROR;
}
