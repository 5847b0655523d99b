// Finding the spool files to combine: the probe for the highest number and the scan of their
// headers. Nothing is written here.
#include "platform/doscalls.h"
#include "spooler/combining.h"
#include "spooler/combiningsteps.h"
#include "spooler/hints.h"
#include "spooler/report.h"

#include <cstdio>
#include <cstring>

ULONG ProbeHighestFile(CombineRun& run)
{
    for (USHORT n = 0; n <= MAX_SPOOL_FILE_NUMBER; n++) {
        // Any failing open ends the probe, whatever its code: a file held open for writing
        // counts as missing.
        HFILE input = 0;
        APIRET rc = OpenInputFile(run, n, &input);
        if (rc != NO_ERROR) {
            if (n == 0) {
                printf("TRACEBUF.nnn file(s) not found.\n");
                // The line is the same for every cause; two of them a user can act on.
                if (rc == ERROR_SHARING_VIOLATION) {
                    HintAtSpoolFilesInUse();
                } else if (rc == ERROR_PATH_NOT_FOUND && run.pathGiven) {
                    HintAtMissingDirectory(run.directory);
                }
                return EXIT_NO_SPOOL_FILES;
            }
            return NO_ERROR;
        }
        rc = DosClose(input);
        if (rc != NO_ERROR) {
            return ReportNamedFailure("Unable to close input file %s. rc=%u\n", run.bareName, rc);
        }
        run.highestFile = n;
    }
    return NO_ERROR;
}

// True when a file of fileSize bytes holds the header and all `length` payload bytes.
static bool HoldsWholePayload(ULONG length, ULONG fileSize)
{
    return length <= MAX_SPOOL_PAYLOAD && fileSize >= SPOOL_HEADER_SIZE + length;
}

// Before any date is seen every byte of the earliest time is 0xFF, later than any real date;
// no file is tied, nothing is to be joined yet, and nothing narrows the protection.
static void ForgetFilesScanned(CombineRun& run)
{
    memset(run.earliest, 0xFF, sizeof run.earliest);
    run.oldestFile = 0;
    memset(run.tied, 0, sizeof run.tied);
    run.combinedSize = SPOOL_HEADER_SIZE;
    run.protection = FileProtection{FILE_PROTECTION_OWNER | FILE_PROTECTION_GROUP_READ |
                                        FILE_PROTECTION_OTHERS_READ,
                                    0};
}

// TRACEBUF.TRC lets no more users read it than every file joined into it does: the read bits
// that all of them have, the group's only when they share their group.
static void NarrowProtection(CombineRun& run, const FileProtection& file, bool firstFile)
{
    if (!firstFile && file.group != run.protection.group) {
        run.protection.permissions &= ~FILE_PROTECTION_GROUP_READ;
    }
    run.protection.permissions &= file.permissions;
    run.protection.group = file.group;
}

// Notes a used file's date: earlier than all before makes it the only one at the earliest
// time; equal adds it to those that share it. Scanning downwards with equality counting makes
// the lowest number of them the oldest, unless their payloads tell otherwise.
static void NoteDate(CombineRun& run, USHORT n, const UCHAR* header)
{
    int order = CompareSpoolFileTimes(header, run.earliest);
    if (order > 0) {
        return;
    }
    if (order < 0) {
        memset(run.tied, 0, sizeof run.tied);
    }
    run.tied[n] = true;
    run.oldestFile = n;
    memcpy(run.earliest, header, sizeof run.earliest);
}

ULONG ScanSpoolFiles(CombineRun& run)
{
    UCHAR header[SPOOL_HEADER_SIZE];
    ForgetFilesScanned(run);
    // Downwards and with equality counting, so that among equal dates and times the lowest
    // number becomes the oldest.
    for (LONG number = run.highestFile; number >= 0; number--) {
        USHORT n = static_cast<USHORT>(number);
        HFILE input = 0;
        APIRET rc = OpenInputFile(run, n, &input);
        if (rc != NO_ERROR) {
            return ReportNamedFailure("Unable to Open input file %s. rc=%u\n", run.bareName, rc);
        }
        // Bytes that a file shorter than the header does not have read as zero.
        memset(header, 0, sizeof header);
        ULONG bytesRead = 0;
        rc = DosRead(input, header, SPOOL_HEADER_SIZE, &bytesRead);
        if (rc != NO_ERROR) {
            return ReportFailure(rc, "Unable to read input buffer. rc=%u\n");
        }
        // The file's size, so that a payload cut short is refused before anything is written.
        ULONG fileSize = 0;
        rc = DosSetFilePtr(input, 0, FILE_END, &fileSize);
        if (rc != NO_ERROR) {
            return ReportFailure(rc, "Unable to reset file pointer. rc=%u\n");
        }
        FileProtection fileProtection;
        rc = QueryFileProtection(input, &fileProtection);
        if (rc != NO_ERROR) {
            return ReportFailure(rc, "Unable to read input buffer. rc=%u\n");
        }
        rc = DosClose(input);
        if (rc != NO_ERROR) {
            return ReportFailure(rc, "Unable to close input buffer. rc=%u\n");
        }
        ULONG length = SpoolFileLength(header);
        if (length == 0) {
            printf("%s is unused - ignored.\n", run.bareName);
            if (n == 0) {
                printf("No used TRACEBUF.nnn files found.\n");
                return EXIT_NO_SPOOL_FILES;
            }
            run.highestFile = static_cast<USHORT>(n - 1);
            // The files above are not combined, so they take no part in the search for the
            // oldest, the size or the protection: the runs then cover 0 ... highestFile and
            // meet no unused file.
            ForgetFilesScanned(run);
            continue;
        }
        if (!IsSpoolFileHeaderValid(header) || !HoldsWholePayload(length, fileSize)) {
            printf("Invalid trace buffer file %s.\n", run.bareName);
            return EXIT_INVALID_SPOOL_FILE;
        }
        NarrowProtection(run, fileProtection, run.combinedSize == SPOOL_HEADER_SIZE);
        run.combinedSize += length;
        NoteDate(run, n, header);
    }
    return NO_ERROR;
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
