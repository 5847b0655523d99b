/*
 * Takes the memory of a spooling run, opens its ring and gives both back, with all state kept in
 * one SpoolingRun. InitSpoolingRun must come first, because EndSpoolingRun decides from the fields
 * alone what there is to release. Each allocation helper fills its field only after its call
 * succeeded, so a set-up that stops halfway can go straight to EndSpoolingRun. OpenRing needs the
 * buffers already in place, since pre-allocation writes from one of them.
 */
#include "spooler/spoolingrun.h"

#include "kerneltrace/kerneltrace.h"
#include "platform/doscalls.h"
#include "spooler/rasdata.h"
#include "spooler/report.h"

#include <cstdio>

constexpr ULONG TILED_BUFFER_FLAGS = PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_TILE; // 0x53

void InitSpoolingRun(SpoolingRun& run, LONG fileCount)
{
    run.localSelector = 0;
    run.localBuffer = nullptr;
    run.fileBuffer = nullptr;
    run.control = nullptr;
    run.controlAddress = 0;
    InitSpoolFileSet(run.files, fileCount);
}

static void PrintSegment(const char* format, USHORT selector)
{
    printf(format, static_cast<unsigned>(selector));
    fflush(stdout);
}

// The address goes through a local first, so a failed allocation leaves run.fileBuffer null and
// the teardown skips it.
static ULONG AllocateFileBuffer(SpoolingRun& run, ULONG fileBufferSize)
{
    PVOID object = nullptr;
    APIRET rc = DosAllocMem(&object, fileBufferSize, TILED_BUFFER_FLAGS);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable allocate a trace buffer. rc=%u\n");
    }
    run.fileBuffer = static_cast<UCHAR*>(object);
    // The selector of the buffer's first 64 KB tile.
    USHORT selector = static_cast<USHORT>(DosFlatToSel(run.fileBuffer) >> 16);
    rasData.traceBufferSelector = selector;
    PrintSegment("File Buffer segment: %x\n", selector);
    return NO_ERROR;
}

static ULONG AllocateLocalTraceBuffer(SpoolingRun& run)
{
    SEL selector = 0;
    APIRET16 rc16 = TraceAllocSegment(LOCAL_TRACE_BUFFER_SIZE, &selector, 0);
    if (rc16 != 0) {
        return ReportFailure(rc16, "Unable allocate a trace buffer. rc=%u\n");
    }
    run.localSelector = selector;
    // A 16:16 address has the selector in its high half and the offset in its low half: selector
    // 0x1F becomes 0x001F0000, the segment's first byte.
    run.localBuffer = static_cast<UCHAR*>(DosSelToFlat(static_cast<ULONG>(selector) << 16));
    return NO_ERROR;
}

// The facility is given the control record by a 16:16 address, so it lives in tiled memory
// too (a stack or static address has no selector here).
static ULONG AllocateControlRecord(SpoolingRun& run)
{
    PVOID object = nullptr;
    APIRET rc = DosAllocMem(&object, sizeof(TraceControlRecord), TILED_BUFFER_FLAGS);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable allocate a trace buffer. rc=%u\n");
    }
    run.control = static_cast<TraceControlRecord*>(object);
    run.control->function = TRACE_CONTROL_FUNCTION;
    run.control->selector = run.localSelector;
    run.control->count = TRACE_CONTROL_COUNT;
    run.control->offset = 0;
    run.controlAddress = DosFlatToSel(run.control);
    return NO_ERROR;
}

ULONG AcquireSpoolingBuffers(SpoolingRun& run, ULONG fileBufferSize)
{
    // The size doubles as the mode switch: 0 skips both the file buffer and the control record.
    bool synchronous = fileBufferSize != NO_FILE_BUFFER;
    ULONG rc = NO_ERROR;
    if (synchronous) {
        rc = AllocateFileBuffer(run, fileBufferSize);
        if (rc != NO_ERROR) {
            return rc;
        }
    }
    rc = AllocateLocalTraceBuffer(run);
    if (rc != NO_ERROR) {
        return rc;
    }
    if (!synchronous) {
        rasData.traceBufferSelector = run.localSelector;
    }
    PrintSegment("Local trace buffer segment: %x\n", run.localSelector);
    // The control record comes last because it copies run.localSelector, which is 0 until the
    // local trace buffer exists.
    if (synchronous) {
        return AllocateControlRecord(run);
    }
    return NO_ERROR;
}

ULONG OpenRing(SpoolingRun& run, const SpoolOptions& options)
{
    // The buffer chosen must hold at least LOCAL_TRACE_BUFFER_SIZE bytes: OpenSpoolFiles writes
    // that many from it into each file it pre-allocates.
    const UCHAR* preallocation = run.fileBuffer != nullptr ? run.fileBuffer : run.localBuffer;
    return OpenSpoolFiles(run.files, options.preallocate, options.writeThrough, preallocation);
}

// One release of the teardown: its failure prints its line and becomes the result only while
// the run has none.
static ULONG KeepFirstFailure(ULONG result, ULONG rc, const char* format)
{
    // The release call is an argument, so it has already run by now, even when its code is
    // dropped. With result 0 and rc 5 the line is printed; with result 8 and rc 5 the 8 stays and
    // nothing is printed.
    if (rc == NO_ERROR || result != NO_ERROR) {
        return result;
    }
    return ReportFailure(rc, format);
}

ULONG EndSpoolingRun(SpoolingRun& run, ULONG rc)
{
    // In the order of an orderly end's failure lines: the ring, the local trace buffer, the
    // file buffer, the control record.
    if (rc == NO_ERROR) {
        rc = CloseSpoolFiles(run.files);
    }
    // CloseSpoolFiles stops at the first close that fails, so this closes what it left open. After
    // a full close it finds no open entry and does nothing.
    ReleaseSpoolFiles(run.files);
    if (run.localSelector != 0) {
        rc = KeepFirstFailure(rc, TraceFreeSegment(run.localSelector),
                              "Unable to free segment. rc=%u\n");
        // Clearing each field after its release keeps a second call from freeing the same memory
        // twice.
        run.localSelector = 0;
        run.localBuffer = nullptr;
    }
    if (run.fileBuffer != nullptr) {
        rc = KeepFirstFailure(rc, DosFreeMem(run.fileBuffer), "Unable to free buffer. rc=%u\n");
        run.fileBuffer = nullptr;
    }
    if (run.control != nullptr) {
        rc = KeepFirstFailure(rc, DosFreeMem(run.control), "Unable to free buffer. rc=%u\n");
        run.control = nullptr;
    }
    return rc;
}
