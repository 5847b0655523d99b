// The start-up of asynchronous spooling: defaults that depend on the mode, then the lines that
// describe the configuration.
#pragma once

#include "spooler/options.h"

// Sets fileCount to 10 when no /F was given, brings the adaptive interval into 50 ... 60000 ms,
// and prints the start-up lines (also in quiet mode).
void PrepareAsynchronousSpooling(SpoolOptions& options);
