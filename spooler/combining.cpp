// The combining run mode, its steps in order: where the spool files are, which of them are
// combined and which is the oldest, then TRACEBUF.TRC written from the oldest on.
#include "spooler/combining.h"

#include "platform/doscalls.h"
#include "spooler/combininginput.h"
#include "spooler/combiningoutput.h"
#include "spooler/combiningselection.h"

#include <cstdio>

// The steps of the run, through the input files that `input` holds.
static ULONG CombineSpoolFiles(CombineInput& input, const SpoolOptions& options)
{
    ULONG rc = TakeInputDirectory(input, options);
    if (rc != NO_ERROR) {
        return rc;
    }
    ExtendInputFileHandles(input, options);
    CombineSelection selection = {};
    // The command line keeps /C and /F at 999 or below.
    if (options.fileCount >= 1) {
        selection.highestFile = static_cast<USHORT>(options.fileCount);
    } else {
        rc = ProbeHighestFile(input, selection);
        if (rc != NO_ERROR) {
            return rc;
        }
    }
    if (selection.highestFile != 0) {
        rc = ScanSpoolFiles(input, selection);
        if (rc != NO_ERROR) {
            return rc;
        }
    }
    if (selection.highestFile != 0) {
        rc = CheckCombinedSize(selection.combinedSize);
        if (rc != NO_ERROR) {
            return rc;
        }
        rc = ResolveTiedOldest(input, selection);
        if (rc != NO_ERROR) {
            return rc;
        }
    }
    CombinedOutput output;
    InitCombinedOutput(output);
    RemoveLeftoverTemporaryFiles();
    // TRACEBUF.000 alone: found alone by the probe, or every file above it was unused.
    if (selection.highestFile == 0) {
        rc = CopyLoneSpoolFile(output, input);
        if (rc != NO_ERROR) {
            return DiscardTemporaryFile(output, rc);
        }
        return NO_ERROR;
    }
    rc = OpenCombinedFile(output, selection.protection);
    if (rc != NO_ERROR) {
        return DiscardTemporaryFile(output, rc);
    }
    // The ring was rewritten in turn: from the oldest file up to the highest, then from
    // TRACEBUF.000 up to the one before the oldest.
    rc = AppendRunOfFiles(output, input, selection, selection.oldestFile, selection.highestFile);
    if (rc != NO_ERROR) {
        return DiscardTemporaryFile(output, rc);
    }
    if (selection.oldestFile > 0) {
        rc = AppendRunOfFiles(output, input, selection, 0,
                              static_cast<USHORT>(selection.oldestFile - 1));
        if (rc != NO_ERROR) {
            return DiscardTemporaryFile(output, rc);
        }
    }
    rc = FinishCombinedFile(output);
    if (rc != NO_ERROR) {
        return DiscardTemporaryFile(output, rc);
    }
    printf("Combined trace file TRACEBUF.TRC created.\n");
    return NO_ERROR;
}

ULONG RunCombining(const SpoolOptions& options)
{
    // Each input file stays open from its first open to its copy; what the run still holds
    // when it ends, by success or failure, is closed here.
    CombineInput input = {};
    ULONG rc = CombineSpoolFiles(input, options);
    ReleaseInputFiles(input);
    return rc;
}
