/*
 * Completes the options in place and then prints them, so the lines show the values after
 * defaulting and clamping, not those given. It has to run before the ring is sized from fileCount.
 */
#include "spooler/startup.h"

#include <cstdio>

constexpr LONG DEFAULT_ASYNCHRONOUS_FILE_COUNT = 10;

void PrepareAsynchronousSpooling(SpoolOptions& options)
{
    if (options.fileCount == 0) {
        options.fileCount = DEFAULT_ASYNCHRONOUS_FILE_COUNT;
    }
    // Fixed-time spooling keeps its /T value unbounded; only the adaptive interval is clamped.
    if (options.adaptive) {
        if (options.intervalMs < options.minIntervalMs) {
            options.intervalMs = options.minIntervalMs;
        }
        // The upper limit is tested last and so wins if the two ever cross. With limits 50 and
        // 60000, 20 becomes 50 and 70000 becomes 60000.
        if (options.intervalMs > options.maxIntervalMs) {
            options.intervalMs = options.maxIntervalMs;
        }
    }
    printf("%u Trace files specified.\n", static_cast<unsigned>(options.fileCount));
    if (!options.verbose) {
        printf("Quiet mode specified.\n");
    }
    if (options.adaptive) {
        printf("Adaptive spooling with %u%% target buffer usage specified.\n",
               static_cast<unsigned>(options.targetPercent));
    } else {
        printf("Fixed time spooling of %ums specified.\n", options.intervalMs);
    }
    printf("\n");
    printf("Press CTRL+C to end KELVARD.\n");
    printf("\n");
    fflush(stdout);
}
