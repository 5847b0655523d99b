#include "spooler/asynchronous.h"

#include "kerneltrace/kerneltrace.h"
#include "tracefile/stda.h"
#include "platform/doscalls.h"
#include "spooler/hints.h"
#include "spooler/rasdata.h"
#include "spooler/report.h"
#include "spooler/spoolfileset.h"
#include "spooler/startup.h"
#include "spooler/termination.h"
#include "spooler/spoolheadertime.h"

#include <cstdio>
#include <cstring>

// One ring for the process; its handle table is too large for the stack.
static SpoolFileSet spoolFiles;

// The copy call, checked once more here: whatever the facility handed over, the loop reads
// only inside the buffer and never divides by zero.
static APIRET16 CopyStda(SEL selector, const UCHAR* stda)
{
    APIRET16 rc16 = TraceCopy((static_cast<ULONG>(selector) << 16) | STDA_COPY_OFFSET,
                              STDA_COPY_LENGTH);
    if (rc16 == 0 && !IsStdaSound(stda, STDA_COPY_LENGTH)) {
        rc16 = TRACE_INVALID_DATA;
    }
    return rc16;
}

static void ClampSleepTime(AdaptiveState& state, const SpoolOptions& options)
{
    if (state.sleepTime < options.minIntervalMs) {
        state.sleepTime = options.minIntervalMs;
    }
    if (state.sleepTime > options.maxIntervalMs) {
        state.sleepTime = options.maxIntervalMs;
    }
}

static void PrintSleepTime(const AdaptiveState& state, const SpoolOptions& options)
{
    if (options.verbose) {
        printf("Sleep time: %u\n", state.sleepTime);
        fflush(stdout);
    }
}

ULONG RunAsynchronousSpooling(SpoolOptions& options)
{
    PrepareAsynchronousSpooling(options);
    AdaptiveState state = {};
    state.sleepTime = options.intervalMs;
    state.emptyLimit = options.fileCount <= 10 ? 1 : 3;
    state.wrapLimit = state.emptyLimit;

    SEL selector = 0;
    APIRET16 rc16 = TraceAllocSegment(LOCAL_TRACE_BUFFER_SIZE, &selector, 0);
    if (rc16 != 0) {
        return ReportFailure(rc16, "Unable allocate a trace buffer. rc=%u\n");
    }
    rasData.traceBufferSelector = selector;
    printf("Local trace buffer segment: %x\n", static_cast<unsigned>(selector));
    fflush(stdout);
    UCHAR* buffer = static_cast<UCHAR*>(DosSelToFlat(static_cast<ULONG>(selector) << 16));
    UCHAR* stda = buffer + STDA_COPY_OFFSET;

    // The first copy comes before the spool files are opened: opening replaces the files of the
    // run before, which a run that cannot copy the buffer must leave as they are. The records
    // written while the files are opened then go into the first pass's copy.
    rc16 = CopyStda(selector, stda);
    if (rc16 != 0) {
        ReportFailure(rc16, "Unable get STDA. rc=%u\n");
        HintAtUnusableTraceBuffer(rc16);
        return rc16;
    }
    InitSpoolFileSet(spoolFiles, options.fileCount);
    ULONG rc = ExtendFileHandles(options.fileCount);
    if (rc != NO_ERROR) {
        return rc;
    }
    rc = OpenSpoolFiles(spoolFiles, options.preallocate, options.writeThrough, buffer);
    if (rc != NO_ERROR) {
        return rc;
    }
    state.initialNextWrite =
        static_cast<USHORT>(ReadStdaWord(stda, offsetof(StdaHeader, start)) + STDA_EMPTY_MARK_SIZE);
    PrintSleepTime(state, options);

    // A pass that has begun runs to its end; running is tested once, after it.
    do {
        USHORT end = ReadStdaWord(stda, offsetof(StdaHeader, end));
        memcpy(state.tailSnapshot, stda + end - STDA_TAIL_WINDOW_OFFSET, STDA_TAIL_WINDOW_SIZE);
        // An early wake-up (a stop request) changes nothing but this pass's timing.
        DosSleep(state.sleepTime);
        rc16 = CopyStda(selector, stda);
        if (rc16 != 0) {
            return ReportFailure(rc16, "Unable get STDA. rc=%u\n");
        }
        DATETIME now;
        rc = DosGetDateTime(&now);
        if (rc != NO_ERROR) {
            return ReportFailure(rc, "Unable to Get DateTime. rc=%u\n");
        }
        end = ReadStdaWord(stda, offsetof(StdaHeader, end));
        BuildSpoolFileHeader(buffer, static_cast<ULONG>(end) + 1, now);
        if (options.adaptive) {
            JudgeTraceBuffer(state, stda, options);
        }
        if (!state.bufferEmpty) {
            rc = WriteSpoolFile(spoolFiles, buffer, LOCAL_TRACE_BUFFER_SIZE);
            if (rc != NO_ERROR) {
                return rc;
            }
            if (options.verbose) {
                printf("Last file written: TRACEBUF.%03hu\n",
                       static_cast<unsigned short>(spoolFiles.currentFile));
                fflush(stdout);
            }
            AdvanceSpoolFile(spoolFiles, options.recycle);
        }
        if (options.adaptive) {
            ClampSleepTime(state, options);
        }
        PrintSleepTime(state, options);
    } while (running.load() != 0);

    rc = CloseSpoolFiles(spoolFiles);
    if (rc != NO_ERROR) {
        return rc;
    }
    rc16 = TraceFreeSegment(selector);
    if (rc16 != 0) {
        return ReportFailure(rc16, "Unable to free segment. rc=%u\n");
    }
    return NO_ERROR;
}
