// What a spooling run holds from its set-up to its end, and the set-up and teardown that both
// modes share. Set-up: the buffers and the handle limit, then the mode's own look at the system
// trace buffer (which needs descriptors of its own: the limit is raised first), then the ring. Teardown: one routine that every way out goes through, an
// orderly end and every failure alike, and that releases exactly what was acquired.
#pragma once

#include "tracefile/traceblock.h"
#include "platform/os2def.h"
#include "spooler/options.h"
#include "spooler/spoolfileset.h"

// The buffers and files of one spooling run. A field that is 0 or null holds nothing.
struct SpoolingRun {
    SEL localSelector;           // the local trace buffer's segment (entry 34); 0 while none
    UCHAR* localBuffer;          // its flat address: every STDA copy lands here
    UCHAR* fileBuffer;           // synchronous: the header slot and the pass's blocks, each
                                 // delivered to its place; else null
    TraceControlRecord* control; // synchronous: the control record, in tiled memory; else null
    ULONG controlAddress;        // its 16:16 address, which the copy call is given
    SpoolFileSet files;          // the ring; entries without an open file say so
};

// The file buffer size of asynchronous spooling, which has none.
constexpr ULONG NO_FILE_BUFFER = 0;

// Nothing held yet; the ring will have fileCount files.
void InitSpoolingRun(SpoolingRun& run, LONG fileCount);

// The buffers, in the order the modes take them. With a file buffer of fileBufferSize bytes
// (synchronous spooling) that comes first, named in the RAS block and by "File Buffer segment:
// %x", then the local trace buffer and the control record that names it (each copy call then
// aims the record at the block's place in the file buffer). Without one
// (asynchronous spooling) the local trace buffer alone, which the RAS block then names. Each
// segment line is printed and flushed as soon as its buffer is had. 0, or the failing call's
// code after its one line.
ULONG AcquireSpoolingBuffers(SpoolingRun& run, ULONG fileBufferSize);

// Creates and opens the ring (the mode has raised the handle limit by its file count).
// Pre-allocation writes the file buffer, or without one the local trace buffer: their header
// slot still holds zeros, so a file that is never written reads as unused. 0, or the failing
// call's code after its one line.
ULONG OpenRing(SpoolingRun& run, const SpoolOptions& options);

// Closes the ring and frees the buffers, and gives the run's result. After an orderly end
// (rc 0) each release is checked, and the first that fails prints its line and becomes the
// result. After a failure (rc not 0), and after a release that failed, the rest is released
// without a word: the failure already printed stays the result.
ULONG EndSpoolingRun(SpoolingRun& run, ULONG rc);
