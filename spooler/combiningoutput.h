// Writing TRACEBUF.TRC: the copy of a lone TRACEBUF.000, or the payloads joined in time order
// behind the newest file's header, always under a temporary name first.
#pragma once

#include "platform/fileprotection.h"
#include "platform/os2def.h"
#include "spooler/combininginput.h"
#include "spooler/combiningselection.h"
#include "tracefile/spoolheader.h"

#include <cstddef>
#include <cstdint>

constexpr size_t TEMPORARY_NAME_SIZE = 40;

// TRACEBUF.TRC while it is being written.
struct CombinedOutput {
    char temporaryName[TEMPORARY_NAME_SIZE]; // TRACEBUF.TRC is written under this name first
    bool temporaryCreated;                   // a file of that name is this run's to remove
    ULONG totalLength;                       // bytes of TRACEBUF.TRC so far, header included
    HFILE handle;                            // TRACEBUF.TRC, open under its temporary name
    UCHAR header[SPOOL_HEADER_SIZE];         // the header of the file appended last
};

// Names the temporary file, unique to the process, in the current directory; nothing is open.
void InitCombinedOutput(CombinedOutput& output);

// Refuses a TRACEBUF.TRC of `combinedSize` bytes, header included, when that does not fit the
// combined header's 32-bit length.
ULONG CheckCombinedSize(uint64_t combinedSize);

// Removes the temporary files that combining runs of ended processes left in the current
// directory, before this run makes its own.
void RemoveLeftoverTemporaryFiles();

// Copies TRACEBUF.000, whatever it holds, to TRACEBUF.TRC.
ULONG CopyLoneSpoolFile(CombinedOutput& output, CombineInput& input);

// Creates TRACEBUF.TRC under its temporary name, in `protection`, positioned behind the header.
ULONG OpenCombinedFile(CombinedOutput& output, const FileProtection& protection);

// Appends the payloads of files start ... end, in ascending order, after the run's line: each
// the length its header had in the scan, copied from its file into TRACEBUF.TRC.
ULONG AppendRunOfFiles(CombinedOutput& output, CombineInput& input,
                       const CombineSelection& selection, USHORT start, USHORT end);

// Writes the combined header, closes the file and gives it the name TRACEBUF.TRC.
ULONG FinishCombinedFile(CombinedOutput& output);

// Removes this run's temporary file after a failure and gives back the failure's code.
ULONG DiscardTemporaryFile(CombinedOutput& output, ULONG rc);
