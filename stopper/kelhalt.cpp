// kelhalt: asks a running spooler to end in order, by posting its termination semaphore. It
// prints nothing on success and one line on failure. Its arguments are ignored, except the
// help and version requests that every Linux tool answers, which stop nothing.
#include "platform/doscalls.h"
#include "platform/exitstatus.h"
#include "spooler/terminatesem.h"
#include "spooler/version.h"
#include "stopper/answer.h"

#include <cstdio>
#include <strings.h>

static void PrintUsage()
{
    printf("Usage: kelhalt [--help | -h | --version]\n"
           "\n"
           "Asks the running trace spooler KELVARD to end in order, as Ctrl+C at its console\n"
           "does: it finishes the pass in progress, closes its spool files and exits.\n"
           "kelhalt does not wait for that. It stops only a spooler of its own user.\n"
           "Other arguments are ignored. kelhalt prints nothing on success; on failure one\n"
           "line, for example \"KELVARD is not Active\" when no spooler runs (exit code 187).\n");
}

static void PrintVersion()
{
    printf("KELHALT. Version: " KELVARD_VERSION "\n");
}

// True when `argument` is exactly `request`, in any case.
static bool IsRequest(const char* argument, const char* request)
{
    return strcasecmp(argument, request) == 0;
}

static ULONG RunKelhalt()
{
    APIRET rc = DosSetPriority(PRTYS_PROCESS, PRTYC_TIMECRITICAL, 0, 0);
    if (rc != NO_ERROR) {
        printf("DosSetPriorty returned %u\n", rc);
        return rc;
    }
    HEV terminate = 0;
    rc = DosOpenEventSem(TERMINATION_SEMAPHORE_NAME, &terminate);
    if (rc == ERROR_ACCESS_DENIED) {
        return ReportForeignHolder();
    }
    if (rc == ERROR_TIMEOUT) {
        return ReportNoAnswer();
    }
    if (rc != NO_ERROR) {
        printf("KELVARD is not Active\n");
        return rc;
    }
    rc = DosPostEventSem(terminate);
    if (rc == ERROR_TIMEOUT) {
        return ReportNoAnswer();
    }
    if (rc != NO_ERROR) {
        printf("DosPostEventSem returned %u\n", rc);
        return rc;
    }
    // The handle is left to the process end, which releases it.
    return NO_ERROR;
}

int main(int argc, char* argv[])
{
    for (int index = 1; index < argc; index++) {
        if (IsRequest(argv[index], "--help") || IsRequest(argv[index], "-h")) {
            PrintUsage();
            return 0;
        }
        if (IsRequest(argv[index], "--version")) {
            PrintVersion();
            return 0;
        }
    }
    return ExitStatusFromCode(RunKelhalt());
}
