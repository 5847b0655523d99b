#include "spooler/asynchronous.h"

#include "kerneltrace/kerneltrace.h"
#include "tracefile/stda.h"
#include "platform/doscalls.h"
#include "spooler/hints.h"
#include "spooler/report.h"
#include "spooler/spoolfileset.h"
#include "spooler/spoolingrun.h"
#include "spooler/startup.h"
#include "spooler/termination.h"
#include "spooler/spoolheadertime.h"

#include <cstdio>
#include <cstring>

// Entry 119 into the local trace buffer, behind its header slot. The copy call refuses a copy
// whose offsets break start <= next-write <= end < 64548, or whose end lies below the tail
// window, with 13: the loop then reads only inside the buffer and never divides by zero.
static APIRET16 CopyStda(const SpoolingRun& run)
{
    return TraceCopy((static_cast<ULONG>(run.localSelector) << 16) | STDA_COPY_OFFSET,
                     STDA_COPY_LENGTH);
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

// The buffer, the handle limit, the first copy, the ring, and the empty mark that the first
// copy sets.
static ULONG SetUpAsynchronousSpooling(SpoolingRun& run, AdaptiveState& state,
                                       const SpoolOptions& options)
{
    ULONG rc = AcquireSpoolingBuffers(run, NO_FILE_BUFFER);
    if (rc != NO_ERROR) {
        return rc;
    }
    rc = ExtendFileHandles(options.fileCount);
    if (rc != NO_ERROR) {
        return rc;
    }
    // The first copy comes before the spool files are opened: opening replaces the files of the
    // run before, which a run that cannot copy the buffer must leave as they are. The records
    // written while the files are opened then go into the first pass's copy.
    APIRET16 rc16 = CopyStda(run);
    if (rc16 != 0) {
        ReportFailure(rc16, "Unable get STDA. rc=%u\n");
        HintAtUnusableTraceBuffer(rc16);
        return rc16;
    }
    rc = OpenRing(run, options);
    if (rc != NO_ERROR) {
        return rc;
    }
    const UCHAR* stda = run.localBuffer + STDA_COPY_OFFSET;
    state.initialNextWrite =
        static_cast<USHORT>(ReadStdaWord(stda, offsetof(StdaHeader, start)) + STDA_EMPTY_MARK_SIZE);
    PrintSleepTime(state, options);
    return NO_ERROR;
}

// One pass: keep the tail window, sleep, copy, stamp, judge, and write unless judged empty.
static ULONG SpoolAsynchronousPass(SpoolingRun& run, AdaptiveState& state,
                                   const SpoolOptions& options)
{
    UCHAR* buffer = run.localBuffer;
    const UCHAR* stda = buffer + STDA_COPY_OFFSET;
    USHORT end = ReadStdaWord(stda, offsetof(StdaHeader, end));
    memcpy(state.tailSnapshot, stda + end - STDA_TAIL_WINDOW_OFFSET, STDA_TAIL_WINDOW_SIZE);
    // An early wake-up (a stop request) changes nothing but this pass's timing.
    DosSleep(state.sleepTime);
    APIRET16 rc16 = CopyStda(run);
    if (rc16 != 0) {
        return ReportFailure(rc16, "Unable get STDA. rc=%u\n");
    }
    DATETIME now;
    ULONG rc = DosGetDateTime(&now);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to Get DateTime. rc=%u\n");
    }
    end = ReadStdaWord(stda, offsetof(StdaHeader, end));
    BuildSpoolFileHeader(buffer, static_cast<ULONG>(end) + 1, now);
    if (options.adaptive) {
        JudgeTraceBuffer(state, stda, options);
    }
    if (!state.bufferEmpty) {
        rc = WriteSpoolFile(run.files, buffer, LOCAL_TRACE_BUFFER_SIZE);
        if (rc != NO_ERROR) {
            return rc;
        }
        if (options.verbose) {
            printf("Last file written: TRACEBUF.%03hu\n",
                   static_cast<unsigned short>(run.files.currentFile));
            fflush(stdout);
        }
        AdvanceSpoolFile(run.files, options.recycle);
    }
    if (options.adaptive) {
        ClampSleepTime(state, options);
    }
    PrintSleepTime(state, options);
    return NO_ERROR;
}

ULONG RunAsynchronousSpooling(SpoolOptions& options)
{
    PrepareAsynchronousSpooling(options);
    AdaptiveState state = {};
    state.sleepTime = options.intervalMs;
    state.emptyLimit = options.fileCount <= 10 ? 1 : 3;
    state.wrapLimit = state.emptyLimit;

    SpoolingRun run;
    InitSpoolingRun(run, options.fileCount);
    ULONG rc = SetUpAsynchronousSpooling(run, state, options);
    if (rc == NO_ERROR) {
        // A pass that has begun runs to its end; running is tested once, after it.
        do {
            rc = SpoolAsynchronousPass(run, state, options);
        } while (rc == NO_ERROR && running.load() != 0);
    }
    return EndSpoolingRun(run, rc);
}
