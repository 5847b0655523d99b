// The spooler's main routine: start-up, command line, and exactly one run mode.
#pragma once

#include "platform/os2def.h"
#include "spooler/options.h"

// The start-up of every run, up to the choice of the run mode: the options' defaults, the RAS
// eye-catcher, the banner, then the help text when there are no arguments, else the arguments
// read and their combination checked. True when the mode in *mode is to run on `options`;
// false when the run ends here with *exitCode (0 after the help text or the version, 8 for a
// command line that is refused).
bool StartKelvard(int argc, char* argv[], SpoolOptions& options, RunMode* mode, ULONG* exitCode);

// Runs the spooler for this command line and returns its exit code (before the 8-bit rule).
ULONG RunKelvard(int argc, char* argv[]);
