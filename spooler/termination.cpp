#include "spooler/termination.h"

#include "platform/semholder.h"
#include "spooler/report.h"
#include "spooler/terminatesem.h"

#include <cstdio>

std::atomic<int32_t> running{1};

// On the main thread's handler chain until the process ends, so it lives in static storage.
static EXCEPTIONREGISTRATIONRECORD interruptRegistration;

constexpr ULONG WATCHER_STACK_SIZE = 8182;
constexpr ULONG EXCEPTION_SEVERITY_BITS = 0xC0000000;
constexpr size_t HOLDER_TEXT_SIZE = 128;
constexpr size_t HOLDER_LINE_SIZE = 192;

ULONG InterruptHandler(PEXCEPTIONREPORTRECORD report, PEXCEPTIONREGISTRATIONRECORD,
                       PCONTEXTRECORD, PVOID)
{
    if ((report->ExceptionNum & EXCEPTION_SEVERITY_BITS) != 0) {
        running.store(0);
        return XCPT_CONTINUE_EXECUTION;
    }
    return XCPT_CONTINUE_SEARCH;
}

// After "DosCreateEventSem returned 285": who holds the name instead, on standard error, since
// any process may have bound it (another spooler, or a process of another user). The line is
// formatted here and written whole: formatted printing to the unbuffered standard error stages
// its output in a buffer of BUFSIZ on the stack, much of the watcher's small one.
static void ReportNameHolder()
{
    char line[HOLDER_LINE_SIZE];
    EventSemHolder holder = {};
    APIRET rc = QueryEventSemHolder(TERMINATION_SEMAPHORE_NAME, &holder);
    if (rc != NO_ERROR) {
        snprintf(line, sizeof line, "The holder of %s cannot be named. rc=%u\n",
                 TERMINATION_SEMAPHORE_NAME, rc);
    } else {
        char description[HOLDER_TEXT_SIZE];
        DescribeEventSemHolder(holder, description, sizeof description);
        snprintf(line, sizeof line, "%s is held by %s\n", TERMINATION_SEMAPHORE_NAME,
                 description);
    }
    fputs(line, stderr);
}

// The watcher prints without flushing: its lines reach the console with the main thread's next
// flush or at the process end.
void TerminationWatcher(ULONG)
{
    APIRET rc = DosSetPriority(PRTYS_PROCESS, PRTYC_TIMECRITICAL, 0, 0);
    if (rc != NO_ERROR) {
        printf("DosSetPriorty returned %u\n", rc);
        return;
    }
    EXCEPTIONREPORTRECORD interrupt = {};
    interrupt.ExceptionNum = XCPT_SIGNAL;
    interrupt.fHandlerFlags = 0;
    interrupt.cParameters = 1;
    interrupt.ExceptionInfo[0] = XCPT_SIGNAL_INTR;

    HEV terminate = 0;
    rc = DosCreateEventSem(TERMINATION_SEMAPHORE_NAME, &terminate, DC_SEM_SHARED, 0);
    if (rc != NO_ERROR) {
        printf("DosCreateEventSem returned %u\n", rc);
        if (rc == ERROR_DUPLICATE_NAME) {
            ReportNameHolder();
        }
        return;
    }
    rc = DosWaitEventSem(terminate, SEM_INDEFINITE_WAIT);
    if (rc == ERROR_INTERRUPT) {
        return;
    }
    if (rc != NO_ERROR) {
        printf("DosWaitEventSem returned %u\n", rc);
        return;
    }
    printf("KELVARD termination requested\n");
    rc = DosRaiseException(&interrupt);
    if (rc != NO_ERROR) {
        printf("DosRaiseException returned %u\n", rc);
    }
}

ULONG StartTerminationControl()
{
    APIRET rc = DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, PRTYD_MAXIMUM, 0);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to Set Priority. rc=%u\n");
    }
    interruptRegistration.prev_structure = nullptr;
    interruptRegistration.ExceptionHandler = InterruptHandler;
    rc = DosSetExceptionHandler(&interruptRegistration);
    if (rc != NO_ERROR) {
        printf("DosSetExceptionHandler error: return code = %ld\n", static_cast<long>(rc));
        fflush(stdout);
        return rc;
    }
    TID watcher = 0;
    rc = DosCreateThread(&watcher, TerminationWatcher, 0, 0, WATCHER_STACK_SIZE);
    if (rc != NO_ERROR) {
        printf("DosCreateThread returned %ld\n", static_cast<long>(rc));
        fflush(stdout);
        return rc;
    }
    return NO_ERROR;
}
