// Termination control in-process: the handler's decisions, and every failure line of the
// set-up and of the watcher through the test build's fault injection.
#include "platform/platformtest.h"
#include "spooler/terminatesem.h"
#include "spooler/termination.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <string>
#include <unistd.h>

namespace {

TEST(InterruptHandler, ClearsRunningForSevereExceptionsAndHandsOnTheRest)
{
    struct Case {
        ULONG exceptionNum;
        bool clears;
        ULONG returns;
    };
    const Case cases[] = {
        {XCPT_SIGNAL, true, XCPT_CONTINUE_EXECUTION},
        {XCPT_ACCESS_VIOLATION, true, XCPT_CONTINUE_EXECUTION},
        {0x80010001, true, XCPT_CONTINUE_EXECUTION}, // bit 31 alone
        {0x40000000, true, XCPT_CONTINUE_EXECUTION}, // bit 30 alone
        {0x00010001, false, XCPT_CONTINUE_SEARCH},
        {0x3FFFFFFF, false, XCPT_CONTINUE_SEARCH},
    };
    for (const Case& c : cases) {
        running.store(1);
        EXCEPTIONREPORTRECORD report = {};
        report.ExceptionNum = c.exceptionNum;
        report.cParameters = 1;
        report.ExceptionInfo[0] = XCPT_SIGNAL_INTR;
        EXPECT_EQ(InterruptHandler(&report, nullptr, nullptr, nullptr), c.returns)
            << std::hex << c.exceptionNum;
        EXPECT_EQ(running.load(), c.clears ? 0 : 1) << std::hex << c.exceptionNum;
    }
    running.store(1);
}

struct FailureCase {
    PlatformCall call;
    APIRET code;
    ULONG returned;       // what StartTerminationControl returns
    const char* printed;  // its one line
};

TEST(StartTerminationControl, EachFailingStepPrintsItsLineAndReturnsItsCode)
{
    const FailureCase cases[] = {
        {CALL_DosSetPriority, 307, 307, "Unable to Set Priority. rc=307\n"},
        {CALL_DosSetExceptionHandler, 87, 87,
         "DosSetExceptionHandler error: return code = 87\n"},
        {CALL_DosCreateThread, 8, 8, "DosCreateThread returned 8\n"},
    };
    for (const FailureCase& c : cases) {
        ResetPlatformTest();
        FailNthCall(c.call, 1, c.code);
        testing::internal::CaptureStdout();
        ULONG rc = StartTerminationControl();
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.returned);
        EXPECT_EQ(printed, c.printed);
        // A failed step stops the set-up: no later step is tried.
        if (c.call == CALL_DosSetPriority) {
            EXPECT_EQ(PlatformCallCount(CALL_DosSetExceptionHandler), 0u);
        }
        EXPECT_EQ(PlatformCallCount(CALL_DosCreateThread), c.call == CALL_DosCreateThread ? 1u : 0u);
    }
    ResetPlatformTest();
}

// The semaphores a watcher created in this process, closed so the next case can create one.
void CloseSemaphoresOfThisProcess()
{
    for (HEV handle = 1; handle <= 64; handle++) {
        DosCloseEventSem(handle);
    }
}

TEST(TerminationWatcher, EachFailingStepPrintsItsLineOrNothing)
{
    struct Case {
        PlatformCall call;
        APIRET code;
        const char* printed;
        const char* errors; // on standard error
    };
    const Case cases[] = {
        {CALL_DosSetPriority, 304, "DosSetPriorty returned 304\n", ""},
        // No process holds the name that the fault says is taken.
        {CALL_DosCreateEventSem, 285, "DosCreateEventSem returned 285\n",
         "The holder of \\SEM32\\KELVARD\\TERMINATE cannot be named. rc=187\n"},
        {CALL_DosCreateEventSem, 8, "DosCreateEventSem returned 8\n", ""},
        // The wait ends with 95 when the process is ending: the watcher ends silently.
        {CALL_DosWaitEventSem, 95, "", ""},
        {CALL_DosWaitEventSem, 640, "DosWaitEventSem returned 640\n", ""},
    };
    for (const Case& c : cases) {
        ResetPlatformTest();
        FailNthCall(c.call, 1, c.code);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        TerminationWatcher(0);
        fflush(stdout);
        std::string printed = testing::internal::GetCapturedStdout();
        std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed, c.printed) << "call " << c.call << " code " << c.code;
        EXPECT_EQ(errors, c.errors) << "call " << c.call << " code " << c.code;
        if (c.call == CALL_DosSetPriority) {
            EXPECT_EQ(PlatformCallCount(CALL_DosCreateEventSem), 0u);
        }
        CloseSemaphoresOfThisProcess();
    }
    ResetPlatformTest();
}

// A name already held: the watcher's line, then on standard error who holds it (this process
// here), with the user's name as the system's user database gives it.
TEST(TerminationWatcher, NamesTheHolderOfATakenName)
{
    ResetPlatformTest();
    HEV held = 0;
    ASSERT_EQ(DosCreateEventSem(TERMINATION_SEMAPHORE_NAME, &held, DC_SEM_SHARED, 0), NO_ERROR);
    const struct passwd* user = getpwuid(geteuid());
    ASSERT_NE(user, nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    TerminationWatcher(0);
    fflush(stdout);
    std::string printed = testing::internal::GetCapturedStdout();
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "DosCreateEventSem returned 285\n");
    EXPECT_EQ(errors, "\\SEM32\\KELVARD\\TERMINATE is held by uid " + std::to_string(geteuid()) +
                          " (" + user->pw_name + "), pid " + std::to_string(getpid()) + "\n");
    EXPECT_EQ(DosCloseEventSem(held), NO_ERROR);
    CloseSemaphoresOfThisProcess();
    ResetPlatformTest();
}

TEST(TerminationWatcher, AnnouncesThePostAndReportsAFailedRaise)
{
    ResetPlatformTest();
    // The post arrives through the wait; the raise fails, so running stays as it was.
    FailNthCall(CALL_DosWaitEventSem, 1, NO_ERROR);
    FailNthCall(CALL_DosRaiseException, 1, 87);
    running.store(1);
    testing::internal::CaptureStdout();
    TerminationWatcher(0);
    fflush(stdout);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "KELVARD termination requested\nDosRaiseException returned 87\n");
    EXPECT_EQ(running.load(), 1);
    CloseSemaphoresOfThisProcess();
    ResetPlatformTest();
}

} // namespace
