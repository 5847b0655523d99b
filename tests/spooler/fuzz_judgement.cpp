// libFuzzer target: any bytes as adaptive spooling's state and an STDA copy. A copy that the
// bounds check accepts is judged as the spooling loop judges it; the judgement must stay inside
// the copy, never divide by zero, and end as empty, wrapped, or a usage of 0 ... 100 percent.
// Input layout:
//   byte 0: bit 0 verbose, bit 1 a ring of more than 10 files, bit 2 the tail snapshot is taken
//           from this copy (else it is all zero)
//   byte 1: target percentage - 1 (modulo 100); bytes 2, 3: empty and wrap counts
//   bytes 4, 5: what the initial next-write offset lies above start + 5 (16 bits, wrapping)
//   bytes 6 ... 9: the sleep time
//   then the copy, exactly as long as the rest of the input.
#include "kerneltrace/kerneltrace.h"
#include "tracefile/stda.h"
#include "spooler/asynchronous.h"
#include "spooler/options.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

constexpr size_t STATE_BYTES = 10;

static void Fail(const char* what)
{
    fprintf(stderr, "judgement fuzz: %s\n", what);
    abort();
}

// The verbose lines go to /dev/null.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    int sink = open("/dev/null", O_WRONLY);
    if (sink >= 0) {
        dup2(sink, STDOUT_FILENO);
        close(sink);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < STATE_BYTES) {
        return 0;
    }
    // The copy in a buffer of its own length, so that any read past it is caught.
    size_t copySize = size - STATE_BYTES;
    UCHAR* stda = static_cast<UCHAR*>(malloc(copySize == 0 ? 1 : copySize));
    if (stda == nullptr) {
        Fail("out of memory");
    }
    memcpy(stda, data + STATE_BYTES, copySize);
    if (!IsStdaSound(stda, static_cast<ULONG>(copySize))) {
        free(stda);
        return 0;
    }

    SpoolOptions options;
    SetDefaultSpoolOptions(options);
    options.verbose = (data[0] & 1) != 0;
    options.fileCount = (data[0] & 2) != 0 ? 20 : 10;
    options.targetPercent = static_cast<USHORT>(1 + data[1] % 100);
    AdaptiveState state = {};
    state.emptyLimit = options.fileCount <= 10 ? 1 : 3;
    state.wrapLimit = state.emptyLimit;
    state.emptyCount = data[2];
    state.wrapCount = data[3];
    USHORT start = ReadStdaWord(stda, offsetof(StdaHeader, start));
    USHORT above = static_cast<USHORT>(data[4] | data[5] << 8);
    state.initialNextWrite = static_cast<USHORT>(start + STDA_EMPTY_MARK_SIZE + above);
    memcpy(&state.sleepTime, data + 6, sizeof state.sleepTime);
    // As the loop takes it before each copy: the window ends 68 bytes before `end`.
    if ((data[0] & 4) != 0) {
        USHORT end = ReadStdaWord(stda, offsetof(StdaHeader, end));
        memcpy(state.tailSnapshot, stda + end - STDA_TAIL_WINDOW_OFFSET, STDA_TAIL_WINDOW_SIZE);
    }
    state.usagePercent = -1;

    JudgeTraceBuffer(state, stda, options);
    free(stda);
    if (state.bufferEmpty) {
        return 0;
    }
    if (state.usagePercent == -1) {
        return 0; // wrapped
    }
    if (state.usagePercent < 0 || state.usagePercent > 100) {
        Fail("usage outside 0 ... 100 percent");
    }
    return 0;
}
