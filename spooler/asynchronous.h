// Asynchronous spooling: sleep, copy the STDA, stamp it, write it over the next spool file;
// in adaptive spooling the sleep follows how full the trace buffer was found.
#pragma once

#include "platform/os2def.h"
#include "spooler/options.h"

// What adaptive spooling knows between passes.
struct AdaptiveState {
    ULONG sleepTime;         // milliseconds slept before each copy
    USHORT emptyLimit;       // sleepTime doubles when emptyCount exceeds it
    USHORT wrapLimit;        // sleepTime halves when wrapCount exceeds it
    USHORT emptyCount;       // grows by 2 on each pass judged empty
    USHORT wrapCount;        // grows by 1 on each pass judged wrapped
    USHORT initialNextWrite; // the next-write offset that marks an empty buffer
    UCHAR tailSnapshot[32];  // the tail window of the previous copy
    bool bufferEmpty;        // the current pass judged the buffer empty and writes nothing
    LONG usagePercent;       // fill level of the current copy
};

// Judges the STDA copy at `stda` as empty, wrapped or filled to a percentage, prints its line
// unless quiet, and adapts sleepTime and the counters (before the clamp of the pass).
void JudgeTraceBuffer(AdaptiveState& state, const UCHAR* stda, const SpoolOptions& options);

// Copies the kernel trace into the ring of spool files until running is cleared. Returns 0
// after an orderly end, else the failing call's code after its one line.
ULONG RunAsynchronousSpooling(SpoolOptions& options);
