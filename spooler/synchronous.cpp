#include "spooler/synchronous.h"

#include "kerneltrace/kerneltrace.h"
#include "tracefile/traceblock.h"
#include "platform/doscalls.h"
#include "spooler/hints.h"
#include "spooler/report.h"
#include "spooler/spoolfileset.h"
#include "spooler/spoolingrun.h"
#include "spooler/termination.h"
#include "spooler/spoolheadertime.h"

#include <cstdio>
#include <cstring>

constexpr LONG DEFAULT_SYNCHRONOUS_FILE_COUNT = 2;
constexpr ULONG BLOCK_ALIGNMENT = 65536;
constexpr ULONG EXIT_NO_TRACE_BUFFER = 8;

// A delivery never writes more than the local trace buffer holds, which is less than the 64 KB
// that the file buffer has for each block: blockCount blocks always fit behind the header slot,
// and so does whatever a delivery writes at the place of the next one.
static_assert(LOCAL_TRACE_BUFFER_SIZE <= BLOCK_ALIGNMENT, "a block fits its share of the buffer");

FileBufferSizes FileBufferSizesFor(ULONG fileBufferBytes)
{
    FileBufferSizes sizes;
    sizes.roundedSize = (fileBufferBytes + (BLOCK_ALIGNMENT - 1)) & ~(BLOCK_ALIGNMENT - 1);
    sizes.blockCount = static_cast<USHORT>(sizes.roundedSize >> 16);
    sizes.fileBufferSize = sizes.roundedSize + SPOOL_HEADER_SIZE;
    return sizes;
}

// How the gathering of a pass ended.
enum GatherEnd {
    GATHER_DONE,            // the pass has its blocks, or running was cleared
    GATHER_COPY_FAILED,     // the copy call failed, or handed over a block that is refused
    GATHER_NO_TRACE_BUFFER, // the facility found no system trace buffer
};

// The most trace blocks a run takes after a stop: a full ring of the largest system trace
// buffer, and the block that the stop completed behind them.
constexpr ULONG STOP_BLOCKS_MOST = 1025;

// Whether the run asks for another trace block: while running, and after a stop while the
// facility holds blocks that were complete at the stop (so that no filled block stays behind
// unspooled), at most STOP_BLOCKS_MOST of them should writers outpace the spooler.
static bool TakesAnotherBlock(ULONG& blocksAfterStop)
{
    if (running.load() != 0) {
        return true;
    }
    return TraceStopBlocksPending() && blocksAfterStop++ < STOP_BLOCKS_MOST;
}

// What the gathering of a pass brought.
struct Gathering {
    GatherEnd end;
    APIRET16 rc16;  // GATHER_COPY_FAILED: the code, as the copy call's failure line shows it
    ULONG gathered; // data bytes appended behind the header slot
};

// The run ends with 8, running cleared: there is no system trace buffer to spool.
static ULONG ReportNoTraceBuffer()
{
    PrintMessage("A System Trace buffer is not defined.\n");
    running.store(0);
    return EXIT_NO_TRACE_BUFFER;
}

// Registration, the start-up lines, the buffers, the system trace buffer asked for, the ring.
static ULONG SetUpSynchronousSpooling(SpoolingRun& run, const FileBufferSizes& sizes,
                                      const SpoolOptions& options)
{
    APIRET16 rc16 = TraceEnterSynchronousMode(TRACE_SYNCHRONOUS_FUNCTION, 0, 0);
    if (rc16 != 0) {
        printf("Unable to operate in Synchronous Mode.\n");
        printf("Another process is using Synchronous Mode or Synchronous Mode is not available.\n");
        fflush(stdout);
        return rc16;
    }
    PrintMessage("Synchronous polling mode active.\n");
    printf("Maximum file size in use: %u bytes.\n", sizes.fileBufferSize);
    fflush(stdout);
    ULONG rc = AcquireSpoolingBuffers(run, sizes.fileBufferSize);
    if (rc != NO_ERROR) {
        return rc;
    }
    rc = ExtendFileHandles(options.fileCount);
    if (rc != NO_ERROR) {
        return rc;
    }
    // Opening the ring replaces the files of the run before: a run that could not spool must
    // leave them as they are, so the facility is asked first, with what the first copy would
    // say. The copies still check, since the buffer may go meanwhile.
    rc16 = TraceQueryBuffer(nullptr);
    if (rc16 == TRACE_NOT_DEFINED) {
        rc = ReportNoTraceBuffer();
        HintAtUnusableTraceBuffer(rc16);
        return rc;
    }
    if (rc16 != 0) {
        ReportFailure(rc16, "Unable get STDA. rc=%u\n");
        HintAtUnusableTraceBuffer(rc16);
        return rc16;
    }
    return OpenRing(run, options);
}

// Points the control record at `place`, so that the next block is delivered there.
static void AimDelivery(SpoolingRun& run, UCHAR* place)
{
    ULONG address = DosFlatToSel(place);
    run.control->selector = static_cast<USHORT>(address >> 16);
    run.control->offset = static_cast<USHORT>(address & 0xFFFF);
}

// The gather step: one copy call per block, each block delivered straight to its place behind
// the one before (one copy from the facility's ring to the file buffer), until the pass has
// blockCount blocks, or running is cleared and the stop's blocks are taken. Prints the usage
// lines; a failure's line is left to the caller, which first writes what was gathered.
static Gathering GatherBlocks(SpoolingRun& run, USHORT blockCount, const SpoolOptions& options,
                              ULONG& blocksAfterStop)
{
    Gathering pass = {GATHER_DONE, 0, 0};
    UCHAR* append = run.fileBuffer + SPOOL_HEADER_SIZE;
    for (USHORT blockIndex = 0; blockIndex < blockCount && TakesAnotherBlock(blocksAfterStop);
         blockIndex++) {
        AimDelivery(run, append);
        APIRET16 rc16 = TraceCopy(run.controlAddress, 0);
        if (rc16 != 0) {
            pass.end = GATHER_COPY_FAILED;
            pass.rc16 = rc16;
            return pass;
        }
        if (run.control->defined == 0) {
            pass.end = GATHER_NO_TRACE_BUFFER;
            return pass;
        }
        TraceBlockHeader header;
        memcpy(&header, append, sizeof header);
        ULONG blockLength = static_cast<ULONG>(header.lastOffset) + 1;
        // A block longer than a delivery can be is refused whole: the pass does not count it,
        // so no byte of it is written.
        if (blockLength > LOCAL_TRACE_BUFFER_SIZE) {
            pass.end = GATHER_COPY_FAILED;
            pass.rc16 = TRACE_INVALID_DATA;
            return pass;
        }
        if (options.verbose) {
            if (header.lostMark == TRACE_BLOCK_LOST) {
                PrintMessage("Trace events lost due to system buffers wrapping.\n");
            }
            // Not flushed by itself: it reaches the console with the pass's write message.
            printf("File Buffer Usage: %u%%\n",
                   (static_cast<ULONG>(blockIndex + 1) * 100) / blockCount);
        }
        append += blockLength;
        pass.gathered += blockLength;
    }
    return pass;
}

// The write step: stamps the blocks gathered in the pass and writes them as one spool file,
// with the pass's progress line, and steps to the next file.
static ULONG WritePass(SpoolingRun& run, ULONG gathered, const SpoolOptions& options)
{
    DATETIME now;
    ULONG rc = DosGetDateTime(&now);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to Get DateTime. rc=%u\n");
    }
    BuildSpoolFileHeader(run.fileBuffer, gathered, now);
    rc = WriteSpoolFile(run.files, run.fileBuffer, SPOOL_HEADER_SIZE + gathered);
    if (rc != NO_ERROR) {
        return rc;
    }
    // A synchronous pass writes up to the whole file buffer (/B); at the kernel's rates that is
    // gigabytes a minute, which would otherwise go on taking new memory for the page cache.
    rc = WriteBehindSpoolFile(run.files);
    if (rc != NO_ERROR) {
        return rc;
    }
    if (options.verbose) {
        if (run.files.cycleCount <= 1) {
            printf("TRACEBUF.%03hu written to disk for the first time.\n",
                   static_cast<unsigned short>(run.files.currentFile));
        } else {
            printf("TRACEBUF.%03hu written to disk %u times\n",
                   static_cast<unsigned short>(run.files.currentFile), run.files.cycleCount);
        }
        fflush(stdout);
    }
    AdvanceSpoolFile(run.files, options.recycle);
    return NO_ERROR;
}

// One pass: gather, then write. A pass that ends on a failure of the copy call, or because the
// system trace buffer is gone, first writes the blocks the facility has already handed over,
// as a stop does: the facility counts them delivered, so nothing else would keep them. A pass
// without a block then writes nothing, which leaves the file it would have overwritten as it
// was. The failure's line follows, and its code is the run's.
static ULONG SpoolSynchronousPass(SpoolingRun& run, const FileBufferSizes& sizes,
                                  const SpoolOptions& options, ULONG& blocksAfterStop)
{
    Gathering pass = GatherBlocks(run, sizes.blockCount, options, blocksAfterStop);
    if (pass.end == GATHER_DONE) {
        return WritePass(run, pass.gathered, options);
    }
    if (pass.gathered > 0 && WritePass(run, pass.gathered, options) != NO_ERROR) {
        // The write's own line says what was lost; the failure that ended the pass is the
        // run's result.
    }
    if (pass.end == GATHER_NO_TRACE_BUFFER) {
        return ReportNoTraceBuffer();
    }
    return ReportFailure(pass.rc16, "Unable get STDA. rc=%u\n");
}

ULONG RunSynchronousSpooling(SpoolOptions& options)
{
    if (options.fileCount == 0) {
        options.fileCount = DEFAULT_SYNCHRONOUS_FILE_COUNT;
    }
    FileBufferSizes sizes = FileBufferSizesFor(options.fileBufferBytes);
    SpoolingRun run;
    InitSpoolingRun(run, options.fileCount);
    ULONG rc = SetUpSynchronousSpooling(run, sizes, options);
    if (rc == NO_ERROR) {
        ULONG blocksAfterStop = 0;
        do {
            rc = SpoolSynchronousPass(run, sizes, options, blocksAfterStop);
        } while (rc == NO_ERROR &&
                 (running.load() != 0 ||
                  (TraceStopBlocksPending() && blocksAfterStop < STOP_BLOCKS_MOST)));
    }
    return EndSpoolingRun(run, rc);
}
