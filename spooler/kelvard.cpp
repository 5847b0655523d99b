/*
 * Takes a run from its command line to one of three modes and passes that mode's result back as
 * the exit code. StartKelvard fills the options and picks the mode; RunKelvard goes on only if
 * that succeeds.
 */
#include "spooler/kelvard.h"

#include "spooler/asynchronous.h"
#include "spooler/combining.h"
#include "spooler/help.h"
#include "spooler/rasdata.h"
#include "spooler/synchronous.h"
#include "spooler/termination.h"

bool StartKelvard(int argc, char* argv[], SpoolOptions& options, RunMode* mode, ULONG* exitCode)
{
    SetDefaultSpoolOptions(options);
    WriteRasEyeCatcher();
    PrintBanner();
    if (argc <= 1) {
        PrintHelp();
        *exitCode = 0;
        return false;
    }
    if (!ReadArguments(argc, argv, options, exitCode)) {
        return false;
    }
    return ChooseRunMode(options, mode, exitCode);
}

ULONG RunKelvard(int argc, char* argv[])
{
    SpoolOptions options;
    RunMode mode = RUN_COMBINING;
    ULONG exitCode = 0;
    if (!StartKelvard(argc, argv, options, &mode, &exitCode)) {
        return exitCode;
    }
    if (mode == RUN_COMBINING) {
        return RunCombining(options);
    }
    // Only the spooling modes get here, and a failure ends the run before any spooling starts.
    exitCode = StartTerminationControl();
    if (exitCode != NO_ERROR) {
        return exitCode;
    }
    if (mode == RUN_ASYNCHRONOUS_SPOOLING) {
        return RunAsynchronousSpooling(options);
    }
    return RunSynchronousSpooling(options);
}
