// The combining run mode, its steps in order: where the spool files are, which of them are
// combined and which is the oldest, then TRACEBUF.TRC written from the oldest on.
#include "spooler/combining.h"

#include "platform/doscalls.h"
#include "spooler/combininginput.h"
#include "spooler/combiningoutput.h"
#include "spooler/combiningselection.h"

#include <cstdio>

ULONG RunCombining(const SpoolOptions& options)
{
    CombineInput input = {};
    ULONG rc = TakeInputDirectory(input, options);
    if (rc != NO_ERROR) {
        return rc;
    }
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
    rc = AppendRunOfFiles(output, input, selection.oldestFile, selection.highestFile);
    if (rc != NO_ERROR) {
        return DiscardTemporaryFile(output, rc);
    }
    if (selection.oldestFile > 0) {
        rc = AppendRunOfFiles(output, input, 0, static_cast<USHORT>(selection.oldestFile - 1));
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
