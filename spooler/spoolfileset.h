// The ring of spool files TRACEBUF.000 ... that both spooling modes write in turn: all created
// and opened before spooling starts, kept open for the whole run, each rewritten from its first
// byte.
#pragma once

#include "kerneltrace/kerneltrace.h"
#include "platform/os2def.h"
#include "spooler/options.h"
constexpr HFILE SPOOL_FILE_NOT_OPEN = 0xFFFFFFFF; // an entry of `handles` without an open file

// The ring of spool files: open handles, the file written next, and the pass through the ring.
struct SpoolFileSet {
    HFILE handles[MAX_FILE_COUNT]; // entry n: the handle of TRACEBUF.nnn, or SPOOL_FILE_NOT_OPEN
    USHORT currentFile;            // number of the file the next write goes to
    ULONG cycleCount;              // pass through the ring in progress, from 1
    LONG fileCount;                // files in the ring, 1 ... 999
};

// Not prepared: no file open, file 0 next, first pass.
void InitSpoolFileSet(SpoolFileSet& set, LONG fileCount);

// Raises the process's limit of open file handles by fileCount.
ULONG ExtendFileHandles(LONG fileCount);

// Creates (or replaces) and opens every file of the ring, each as long as the local trace
// buffer (64574 bytes); with preallocate each is first written in full from `buffer` through a
// write-through open.
ULONG OpenSpoolFiles(SpoolFileSet& set, bool preallocate, bool writeThrough, const void* buffer);

// Writes `length` bytes from `data` over file currentFile from its offset 0, and records the
// file number in the RAS block.
ULONG WriteSpoolFile(SpoolFileSet& set, const void* data, ULONG length);

// After a write of file currentFile that is not read back soon: starts its way to the disk,
// and gives back the cached pages of the file written before it, which are on the disk by now
// or soon. The next files then reuse those pages instead of taking new memory. A failure is
// the output's write failure.
ULONG WriteBehindSpoolFile(SpoolFileSet& set);

// Steps to the next file; at the wrap counts a cycle and, without recycling, clears running.
void AdvanceSpoolFile(SpoolFileSet& set, bool recycle);

// Closes every file of the ring, stopping at the first failure. A file is never closed twice.
ULONG CloseSpoolFiles(SpoolFileSet& set);

// Closes, without a word, every file still open: after a failure, whose line is the run's.
void ReleaseSpoolFiles(SpoolFileSet& set);
