// The spooler's settings, read from its command line, and the choice of the run mode.
#pragma once

#include "platform/os2def.h"
#include "spooler/spoolfilename.h"

// Settings of one run; owned by the main routine and handed whole to the run mode.
struct SpoolOptions {
    LONG fileCount;        // /F or /C number; 0 = not set (the mode chooses or probes)
    ULONG intervalMs;      // /T: fixed interval, or the initial adaptive interval
    USHORT targetPercent;  // /A: trace buffer usage that adaptive spooling aims at, 1 ... 100
    ULONG minIntervalMs;   // lower bound of the adaptive interval
    ULONG maxIntervalMs;   // upper bound of the adaptive interval
    bool adaptive;         // adaptive spooling (else fixed-time)
    bool adaptiveGiven;    // /A seen earlier on the command line
    bool writeThrough;     // /W: spool files opened write-through
    bool preallocate;      // /P or /W: spool files pre-allocated
    bool verbose;          // progress lines of the running mode are printed; /Q clears it
    bool syncMode;         // /B: synchronous spooling asked for
    bool asyncMode;        // /T, /A, or defaulted: asynchronous spooling asked for
    bool combine;          // /C: combining asked for
    bool pathGiven;        // /D: a directory is in path
    const char* path;      // /D: the upper-cased argument from its third character on
    bool recycle;          // spool files re-used in turn; /N clears it
    ULONG fileBufferBytes; // /B: consolidated file buffer size in bytes, at least 65536
};

constexpr ULONG DEFAULT_INTERVAL_MS = 2000;
constexpr USHORT DEFAULT_TARGET_PERCENT = 30;
constexpr ULONG MIN_INTERVAL_MS = 50;
constexpr ULONG MAX_INTERVAL_MS = 60000;
// The largest ring of spool files: TRACEBUF.000 ... TRACEBUF.998.
constexpr LONG MAX_FILE_COUNT = MAX_SPOOL_FILE_NUMBER;
constexpr LONG OUT_OF_RANGE_FILE_COUNT = 10;    // what /F1000 and above become
constexpr LONG MIN_FILE_BUFFER_KBYTES = 64;
// The largest /B value whose file buffer can ever be allocated: it lies in tiled memory, where
// whole 64 KB tiles between 16 MB and 512 MB are to be had, and takes one tile per block and
// one more for the 26-byte header, beside a tile for the local trace buffer and one for the
// control record. 7933 blocks: 507712 K-bytes (496 MB less 192 KB). Larger values could never
// run, and those past 4194240 K-bytes would not even fit the buffer's size in 32 bits.
constexpr LONG TILED_MEMORY_TILES =
    static_cast<LONG>((TILED_MEMORY_LIMIT - TILED_MEMORY_START) / TILE_SIZE);
constexpr LONG MAX_FILE_BUFFER_BLOCKS = TILED_MEMORY_TILES - 3;
constexpr LONG MAX_FILE_BUFFER_KBYTES = MAX_FILE_BUFFER_BLOCKS * 64;
static_assert(MAX_FILE_BUFFER_KBYTES == 507712, "/B at most 507712 K-bytes");
constexpr ULONG EXIT_COMMAND_LINE_ERROR = 8;

// The run mode chosen from the options.
enum RunMode {
    RUN_COMBINING,
    RUN_ASYNCHRONOUS_SPOOLING,
    RUN_SYNCHRONOUS_SPOOLING,
};

void SetDefaultSpoolOptions(SpoolOptions& options);

// Reads argv[1] ... argv[argc - 1], upper-casing each in place. Returns true when a run mode is
// to be chosen; false when the run ends here (help shown by /?, --help or -h; the version asked
// for by --version; or a bad value), with *exitCode set.
bool ReadArguments(int argc, char* argv[], SpoolOptions& options, ULONG* exitCode);

// Checks the combination of options and chooses the run mode. Returns false, with *exitCode
// set, when the combination is refused.
bool ChooseRunMode(SpoolOptions& options, RunMode* mode, ULONG* exitCode);

// The standard decimal conversion of atoi (leading white space, one optional sign, digits up to
// the first non-digit; no digits reads as 0), saturating at the 32-bit limits instead of
// overflowing.
LONG ReadDecimal(const char* text);
