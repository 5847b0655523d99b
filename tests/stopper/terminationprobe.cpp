// A stand-in for a spooling run, for the termination tests: it arms termination control as
// kelvard does, then sleeps in 60-second sleeps until running is cleared, telling the test
// each step on standard output. It stays until its standard input is closed, so that the test
// can act while it still exists. With the argument "fault" it makes a real memory fault once
// armed.
#include "platform/doscalls.h"
#include "platform/exitstatus.h"
#include "spooler/rasdata.h"
#include "spooler/terminatesem.h"
#include "spooler/termination.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

// The watcher creates the semaphore on its own thread: wait until it can be opened, so that
// the test's kelhalt cannot come too early.
static bool WaitForSemaphore()
{
    for (int attempt = 0; attempt < 10000; attempt++) {
        HEV terminate = 0;
        if (DosOpenEventSem(TERMINATION_SEMAPHORE_NAME, &terminate) == NO_ERROR) {
            DosCloseEventSem(terminate);
            return true;
        }
        DosSleep(1);
    }
    return false;
}

int main(int argc, char* argv[])
{
    WriteRasEyeCatcher();
    rasData.traceBufferSelector = 0x1234;
    rasData.lastFileNumber = 7;
    ULONG rc = StartTerminationControl();
    if (rc != NO_ERROR) {
        return ExitStatusFromCode(rc);
    }
    if (!WaitForSemaphore()) {
        printf("no semaphore\n");
        return 1;
    }
    printf("armed\n");
    fflush(stdout);
    if (argc > 1 && strcmp(argv[1], "fault") == 0) {
        // argc is 2 here: an address of 0 that the compiler cannot see coming.
        volatile int* nowhere = reinterpret_cast<volatile int*>(static_cast<uintptr_t>(argc - 2));
        *nowhere = 1;
    }
    while (running.load() != 0) {
        APIRET slept = DosSleep(60000);
        printf("sleep ended rc=%u\n", slept);
        fflush(stdout);
    }
    printf("running cleared\n");
    fflush(stdout);
    char discard;
    while (read(0, &discard, 1) > 0) {
    }
    return 0;
}
