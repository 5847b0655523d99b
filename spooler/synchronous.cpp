#include "spooler/synchronous.h"

#include "kerneltrace/kerneltrace.h"
#include "tracefile/traceblock.h"
#include "platform/doscalls.h"
#include "spooler/hints.h"
#include "spooler/rasdata.h"
#include "spooler/report.h"
#include "spooler/spoolfileset.h"
#include "spooler/termination.h"
#include "spooler/spoolheadertime.h"

#include <cstdio>
#include <cstring>

constexpr LONG DEFAULT_SYNCHRONOUS_FILE_COUNT = 2;
constexpr ULONG BLOCK_ALIGNMENT = 65536;
constexpr ULONG TILED_BUFFER_FLAGS = PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_TILE;
constexpr ULONG EXIT_NO_TRACE_BUFFER = 8;

// One ring for the process; its handle table is too large for the stack.
static SpoolFileSet spoolFiles;

FileBufferSizes FileBufferSizesFor(ULONG fileBufferBytes)
{
    FileBufferSizes sizes;
    sizes.roundedSize = (fileBufferBytes + (BLOCK_ALIGNMENT - 1)) & ~(BLOCK_ALIGNMENT - 1);
    sizes.blockCount = static_cast<USHORT>(sizes.roundedSize >> 16);
    sizes.fileBufferSize = sizes.roundedSize + SPOOL_HEADER_SIZE;
    return sizes;
}

static USHORT BlockWord(const UCHAR* block, size_t offset)
{
    USHORT word;
    memcpy(&word, block + offset, sizeof word);
    return word;
}

// Stamps the blocks gathered in the pass and writes them as one spool file, with the pass's
// progress line, and steps to the next file.
static ULONG WritePass(SpoolFileSet& set, UCHAR* fileBuffer, ULONG gathered,
                      const SpoolOptions& options)
{
    DATETIME now;
    ULONG rc = DosGetDateTime(&now);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to Get DateTime. rc=%u\n");
    }
    BuildSpoolFileHeader(fileBuffer, gathered, now);
    rc = WriteSpoolFile(set, fileBuffer, SPOOL_HEADER_SIZE + gathered);
    if (rc != NO_ERROR) {
        return rc;
    }
    if (options.verbose) {
        if (set.cycleCount <= 1) {
            printf("TRACEBUF.%03hu written to disk for the first time.\n",
                   static_cast<unsigned short>(set.currentFile));
        } else {
            printf("TRACEBUF.%03hu written to disk %u times\n",
                   static_cast<unsigned short>(set.currentFile), set.cycleCount);
        }
        fflush(stdout);
    }
    AdvanceSpoolFile(set, options.recycle);
    return NO_ERROR;
}

// A pass that ends on a failure of the copy call, or because the system trace buffer is gone,
// first writes the blocks the facility has already handed over, as a stop does: the facility
// counts them delivered, so nothing else would keep them. A pass without a block writes
// nothing, which leaves the file it would have overwritten as it was.
static void WriteDeliveredBlocks(SpoolFileSet& set, UCHAR* fileBuffer, ULONG gathered,
                                 const SpoolOptions& options)
{
    if (gathered > 0 && WritePass(set, fileBuffer, gathered, options) != NO_ERROR) {
        // The write's own line says what was lost; the failure that ended the pass is the
        // run's result.
    }
}

ULONG RunSynchronousSpooling(SpoolOptions& options)
{
    if (options.fileCount == 0) {
        options.fileCount = DEFAULT_SYNCHRONOUS_FILE_COUNT;
    }
    APIRET16 rc16 = TraceEnterSynchronousMode(18, 0, 0);
    if (rc16 != 0) {
        printf("Unable to operate in Synchronous Mode.\n");
        printf("Another process is using Synchronous Mode or Synchronous Mode is not available.\n");
        fflush(stdout);
        return rc16;
    }
    PrintMessage("Synchronous polling mode active.\n");
    FileBufferSizes sizes = FileBufferSizesFor(options.fileBufferBytes);
    printf("Maximum file size in use: %u bytes.\n", sizes.fileBufferSize);
    fflush(stdout);

    PVOID fileBufferObject = nullptr;
    APIRET rc = DosAllocMem(&fileBufferObject, sizes.fileBufferSize, TILED_BUFFER_FLAGS);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable allocate a trace buffer. rc=%u\n");
    }
    UCHAR* fileBuffer = static_cast<UCHAR*>(fileBufferObject);
    // The selector of the buffer's first 64 KB tile.
    USHORT fileBufferSelector = static_cast<USHORT>(DosFlatToSel(fileBuffer) >> 16);
    rasData.traceBufferSelector = fileBufferSelector;
    printf("File Buffer segment: %x\n", static_cast<unsigned>(fileBufferSelector));
    fflush(stdout);

    SEL selector = 0;
    rc16 = TraceAllocSegment(LOCAL_TRACE_BUFFER_SIZE, &selector, 0);
    if (rc16 != 0) {
        return ReportFailure(rc16, "Unable allocate a trace buffer. rc=%u\n");
    }
    printf("Local trace buffer segment: %x\n", static_cast<unsigned>(selector));
    fflush(stdout);
    const UCHAR* block = static_cast<UCHAR*>(DosSelToFlat(static_cast<ULONG>(selector) << 16));

    // The facility is given the control record by a 16:16 address, so it lives in tiled
    // memory too (a stack or static address has no selector here).
    PVOID controlObject = nullptr;
    rc = DosAllocMem(&controlObject, sizeof(TraceControlRecord), TILED_BUFFER_FLAGS);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable allocate a trace buffer. rc=%u\n");
    }
    TraceControlRecord* control = static_cast<TraceControlRecord*>(controlObject);
    control->function = TRACE_CONTROL_FUNCTION;
    control->selector = selector;
    control->count = TRACE_CONTROL_COUNT;
    ULONG controlAddress = DosFlatToSel(control);

    // Opening the ring replaces the files of the run before: a run that could not spool must
    // leave them as they are, so the facility is asked first, with what the first copy would
    // say. The copies still check, since the buffer may go meanwhile.
    rc16 = TraceQueryBuffer(nullptr);
    if (rc16 == TRACE_NOT_DEFINED) {
        PrintMessage("A System Trace buffer is not defined.\n");
        HintAtUnusableTraceBuffer(rc16);
        running.store(0);
        return EXIT_NO_TRACE_BUFFER;
    }
    if (rc16 != 0) {
        ReportFailure(rc16, "Unable get STDA. rc=%u\n");
        HintAtUnusableTraceBuffer(rc16);
        return rc16;
    }

    InitSpoolFileSet(spoolFiles, options.fileCount);
    rc = ExtendFileHandles(options.fileCount);
    if (rc != NO_ERROR) {
        return rc;
    }
    rc = OpenSpoolFiles(spoolFiles, options.preallocate, options.writeThrough, fileBuffer);
    if (rc != NO_ERROR) {
        return rc;
    }

    do {
        UCHAR* append = fileBuffer + SPOOL_HEADER_SIZE;
        const UCHAR* bufferEnd = fileBuffer + sizes.fileBufferSize;
        USHORT blockIndex = 0;
        while (running.load() != 0 && blockIndex < sizes.blockCount) {
            ULONG gathered = static_cast<ULONG>(append - fileBuffer) - SPOOL_HEADER_SIZE;
            rc16 = TraceCopy(controlAddress, 0);
            if (rc16 != 0) {
                WriteDeliveredBlocks(spoolFiles, fileBuffer, gathered, options);
                return ReportFailure(rc16, "Unable get STDA. rc=%u\n");
            }
            if (control->defined == 0) {
                WriteDeliveredBlocks(spoolFiles, fileBuffer, gathered, options);
                PrintMessage("A System Trace buffer is not defined.\n");
                running.store(0);
                return EXIT_NO_TRACE_BUFFER;
            }
            ULONG blockLength = static_cast<ULONG>(BlockWord(block, 10)) + 1;
            // A block that would overrun the local buffer or the room left in the file buffer
            // is refused whole, never copied.
            if (blockLength > LOCAL_TRACE_BUFFER_SIZE ||
                blockLength > static_cast<ULONG>(bufferEnd - append)) {
                WriteDeliveredBlocks(spoolFiles, fileBuffer, gathered, options);
                return ReportFailure(TRACE_INVALID_DATA, "Unable get STDA. rc=%u\n");
            }
            if (options.verbose) {
                if (BlockWord(block, 34) == TRACE_BLOCK_LOST) {
                    PrintMessage("Trace events lost due to system buffers wrapping.\n");
                }
                // Not flushed by itself: it reaches the console with the pass's write message.
                printf("File Buffer Usage: %u%%\n",
                       (static_cast<ULONG>(blockIndex + 1) * 100) / sizes.blockCount);
            }
            memcpy(append, block, blockLength);
            append += blockLength;
            blockIndex++;
        }
        ULONG gathered = static_cast<ULONG>(append - fileBuffer) - SPOOL_HEADER_SIZE;
        rc = WritePass(spoolFiles, fileBuffer, gathered, options);
        if (rc != NO_ERROR) {
            return rc;
        }
    } while (running.load() != 0);

    rc = CloseSpoolFiles(spoolFiles);
    if (rc != NO_ERROR) {
        return rc;
    }
    rc16 = TraceFreeSegment(selector);
    if (rc16 != 0) {
        return ReportFailure(rc16, "Unable to free segment. rc=%u\n");
    }
    rc = DosFreeMem(fileBuffer);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to free buffer. rc=%u\n");
    }
    rc = DosFreeMem(control);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to free buffer. rc=%u\n");
    }
    return NO_ERROR;
}
