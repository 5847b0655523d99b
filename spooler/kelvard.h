// The spooler's main routine: start-up, command line, and exactly one run mode.
#pragma once

#include "platform/os2def.h"

// Runs the spooler for this command line and returns its exit code (before the 8-bit rule).
ULONG RunKelvard(int argc, char* argv[]);
