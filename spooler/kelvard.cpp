#include "spooler/kelvard.h"

#include "spooler/help.h"
#include "spooler/options.h"
#include "spooler/rasdata.h"
#include "spooler/report.h"
#include "spooler/asynchronous.h"
#include "spooler/combining.h"
#include "spooler/synchronous.h"
#include "spooler/termination.h"

#include <cstdio>

ULONG RunKelvard(int argc, char* argv[])
{
    SpoolOptions options;
    SetDefaultSpoolOptions(options);
    WriteRasEyeCatcher();
    PrintBanner();
    if (argc <= 1) {
        PrintHelp();
        return 0;
    }
    ULONG exitCode = 0;
    if (!ReadArguments(argc, argv, options, &exitCode)) {
        return exitCode;
    }
    RunMode mode;
    if (!ChooseRunMode(options, &mode, &exitCode)) {
        return exitCode;
    }
    if (mode == RUN_COMBINING) {
        return RunCombining(options);
    }
    exitCode = StartTerminationControl();
    if (exitCode != NO_ERROR) {
        return exitCode;
    }
    if (mode == RUN_ASYNCHRONOUS_SPOOLING) {
        return RunAsynchronousSpooling(options);
    }
    return RunSynchronousSpooling(options);
}
