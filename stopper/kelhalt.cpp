// kelhalt: asks a running spooler to end in order, by posting its termination semaphore. It
// looks at no argument, prints nothing on success and one line on failure.
#include "platform/doscalls.h"
#include "platform/exitstatus.h"
#include "spooler/terminatesem.h"
#include "stopper/answer.h"

#include <cstdio>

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

int main()
{
    return ExitStatusFromCode(RunKelhalt());
}
