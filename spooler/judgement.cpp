// How full the trace buffer was when it was copied, and what that does to the next sleep.
#include "spooler/asynchronous.h"

#include "tracefile/stda.h"
#include "spooler/report.h"

#include <cstdio>
#include <cstring>

// True when the STDA_EMPTY_MARK_SIZE bytes at offset start are all zero. JudgeTraceBuffer takes a
// nonzero byte there as a sign of wrapping.
static bool StartBytesZero(const UCHAR* stda, USHORT start)
{
    for (ULONG k = 0; k < STDA_EMPTY_MARK_SIZE; k++) {
        if (stda[start + k] != 0) {
            return false;
        }
    }
    return true;
}

// Sorts the copy into empty, wrapped or partly used, in that order. Empty and wrapped copies
// change the sleep time only after repeated findings; a partly used one changes it at once.
void JudgeTraceBuffer(AdaptiveState& state, const UCHAR* stda, const SpoolOptions& options)
{
    USHORT start = ReadStdaWord(stda, offsetof(StdaHeader, start));
    USHORT end = ReadStdaWord(stda, offsetof(StdaHeader, end));
    USHORT nextWrite = ReadStdaWord(stda, offsetof(StdaHeader, nextWrite));
    bool startZero = StartBytesZero(stda, start);

    if (nextWrite == state.initialNextWrite && startZero) {
        if (options.verbose) {
            PrintMessage("Trace Buffer is empty\n");
        }
        state.bufferEmpty = true;
        // Each empty copy counts 2, so with a limit of 4 the third one (6 > 4) doubles the sleep
        // time.
        state.emptyCount = static_cast<USHORT>(state.emptyCount + 2);
        if (state.emptyCount > state.emptyLimit) {
            state.sleepTime = state.sleepTime * 2;
            state.emptyCount = 0;
            state.wrapCount = 0;
        }
        return;
    }
    const UCHAR* tailWindow = stda + end - STDA_TAIL_WINDOW_OFFSET;
    // Either sign is enough: the window near the buffer's end differs from the snapshot, or the
    // start bytes are no longer zero.
    if (memcmp(tailWindow, state.tailSnapshot, STDA_TAIL_WINDOW_SIZE) != 0 || !startZero) {
        if (options.verbose) {
            PrintMessage("Trace Buffer has wrapped\n");
        }
        state.bufferEmpty = false;
        state.wrapCount = static_cast<USHORT>(state.wrapCount + 1);
        if (state.wrapCount > state.wrapLimit) {
            state.sleepTime = state.sleepTime / 2;
            state.wrapCount = 0;
            state.emptyCount = 0;
        }
        return;
    }
    // The copy was checked to keep start <= next-write <= end, so the divisor is at least 1.
    LONG used = static_cast<LONG>(nextWrite) - static_cast<LONG>(start) + 1;
    // Both ends count: start 100, next-write 349 and end 599 give 250 of 500 bytes, 50%.
    LONG size = static_cast<LONG>(end) - static_cast<LONG>(start) + 1;
    state.usagePercent = (used * 100) / size;
    if (options.verbose) {
        printf("Trace Buffer Usage:%u%%\n", static_cast<unsigned>(state.usagePercent));
        fflush(stdout);
    }
    state.bufferEmpty = false;
    state.emptyCount = 0;
    state.wrapCount = 0;
    // The factor is truncated before it multiplies: target 30 at usage 60 gives 49, not 49.18.
    ULONG factor = (static_cast<ULONG>(options.targetPercent) * 100) /
                   static_cast<ULONG>(state.usagePercent + 1);
    // With target 30 and usage 60, a sleep of 2000 becomes 2000 * 49 / 100 = 980. Usage 29 gives
    // factor 100 and leaves it unchanged.
    state.sleepTime = static_cast<ULONG>(static_cast<LONG>(state.sleepTime * factor) / 100);
}
