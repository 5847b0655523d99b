// Exceptions: the interrupt signals reach the main thread's handlers as XCPT_SIGNAL, a raised
// signal exception wakes a sleeping or waiting main thread at once, and what no handler takes
// keeps its default effect. Every case runs in a child process, so that the test runner's own
// signal handling stays as it was; a child reports through its exit status or a pipe, and an
// alarm ends a child that hangs.
#include "tests/platform/platformsupport.h"

#include <atomic>
#include <csignal>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr unsigned HANG_GUARD_SECONDS = 20;
constexpr ULONG USER_EXCEPTION = 0xE0000001; // an exception number of the program's own

// What the handlers of a child saw.
std::atomic<int> handlerCalls{0};
std::atomic<ULONG> seenException{0};
std::atomic<ULONG> seenSignalCode{0};
std::atomic<pid_t> handlerThread{0};
int orderFd = -1; // a handler that reports its call order writes its letter here

ULONG RecordAndContinue(PEXCEPTIONREPORTRECORD report, PEXCEPTIONREGISTRATIONRECORD,
                        PCONTEXTRECORD, PVOID)
{
    handlerCalls++;
    seenException.store(report->ExceptionNum);
    seenSignalCode.store(report->ExceptionInfo[0]);
    handlerThread.store(gettid());
    return XCPT_CONTINUE_EXECUTION;
}

// Writes its letter and hands the exception on.
ULONG WriteAThenSearch(PEXCEPTIONREPORTRECORD, PEXCEPTIONREGISTRATIONRECORD, PCONTEXTRECORD, PVOID)
{
    return write(orderFd, "a", 1) == 1 ? XCPT_CONTINUE_SEARCH : XCPT_CONTINUE_EXECUTION;
}

ULONG WriteBThenSearch(PEXCEPTIONREPORTRECORD, PEXCEPTIONREGISTRATIONRECORD, PCONTEXTRECORD, PVOID)
{
    return write(orderFd, "b", 1) == 1 ? XCPT_CONTINUE_SEARCH : XCPT_CONTINUE_EXECUTION;
}

// The four signals at their default action, whatever the test runner inherited (a job started
// with nohup ignores SIGHUP), and no core files from the cases that die.
bool PrepareChild()
{
    for (int signalNumber : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
        if (signal(signalNumber, SIG_DFL) == SIG_ERR) {
            return false;
        }
    }
    struct rlimit noCore = {0, 0};
    alarm(HANG_GUARD_SECONDS);
    return setrlimit(RLIMIT_CORE, &noCore) == 0;
}

EXCEPTIONREPORTRECORD SignalReport(ULONG signalCode)
{
    EXCEPTIONREPORTRECORD report = {};
    report.ExceptionNum = XCPT_SIGNAL;
    report.cParameters = 1;
    report.ExceptionInfo[0] = signalCode;
    return report;
}

void RaiseSignalException(ULONG signalCode)
{
    EXCEPTIONREPORTRECORD report = SignalReport(signalCode);
    if (DosRaiseException(&report) != NO_ERROR) {
        _exit(40);
    }
}

void RaiseUserException(ULONG)
{
    EXCEPTIONREPORTRECORD report = {};
    report.ExceptionNum = USER_EXCEPTION;
    DosRaiseException(&report);
    _exit(41); // reached only when the exception was taken, which it must not be
}

struct SignalCase {
    int signalNumber;
    ULONG signalCode; // ExceptionInfo[0] of its report
    const char* name;
};

constexpr SignalCase SIGNAL_CASES[] = {
    {SIGINT, XCPT_SIGNAL_INTR, "SIGINT"},
    {SIGQUIT, XCPT_SIGNAL_BREAK, "SIGQUIT"},
    {SIGTERM, XCPT_SIGNAL_KILLPROC, "SIGTERM"},
    {SIGHUP, XCPT_SIGNAL_KILLPROC, "SIGHUP"},
};

// Each signal reaches the handler once, as XCPT_SIGNAL with its signal number, on the main
// thread; the handler continues execution, so the process lives on.
TEST(PlatformExceptionTest, EachInterruptSignalReachesTheHandler)
{
    for (const SignalCase& signalCase : SIGNAL_CASES) {
        int status = RunInChild([&signalCase]() {
            EXCEPTIONREGISTRATIONRECORD registration = {nullptr, RecordAndContinue};
            if (!PrepareChild() || DosSetExceptionHandler(&registration) != NO_ERROR) {
                return 10;
            }
            // A single-threaded process takes a signal it sends itself before kill returns.
            if (kill(getpid(), signalCase.signalNumber) != 0) {
                return 11;
            }
            if (handlerCalls.load() != 1) {
                return 12;
            }
            if (seenException.load() != XCPT_SIGNAL) {
                return 13;
            }
            if (seenSignalCode.load() != signalCase.signalCode) {
                return 14;
            }
            return handlerThread.load() == getpid() ? 0 : 15;
        });
        EXPECT_EQ(status, 0) << signalCase.name;
    }
}

// A process started with the signals ignored (a shell's background job has SIGINT and SIGQUIT
// ignored) still has them reach its handlers, and a raised signal exception too.
TEST(PlatformExceptionTest, HandlersReplaceAnInheritedIgnore)
{
    int status = RunInChild([]() {
        EXCEPTIONREGISTRATIONRECORD registration = {nullptr, RecordAndContinue};
        if (!PrepareChild() || signal(SIGINT, SIG_IGN) == SIG_ERR ||
            signal(SIGQUIT, SIG_IGN) == SIG_ERR ||
            DosSetExceptionHandler(&registration) != NO_ERROR) {
            return 10;
        }
        // The raised one first: once interrupted, a sleep no longer waits for anything.
        TID raiser = 0;
        if (DosCreateThread(&raiser, RaiseSignalException, XCPT_SIGNAL_INTR, 0, 8182) !=
            NO_ERROR) {
            return 11;
        }
        if (DosSleep(60000) != ERROR_INTERRUPT || seenSignalCode.load() != XCPT_SIGNAL_INTR) {
            return 12;
        }
        if (raise(SIGQUIT) != 0 || seenSignalCode.load() != XCPT_SIGNAL_BREAK) {
            return 13;
        }
        return handlerCalls.load() == 2 ? 0 : 14;
    });
    EXPECT_EQ(status, 0);
}

// A signal every handler hands on is offered to each, newest first, and then ends the process
// as if no handler had been registered.
TEST(PlatformExceptionTest, SignalThatNoHandlerTakesHasItsDefaultEffect)
{
    for (const SignalCase& signalCase : SIGNAL_CASES) {
        int order[2];
        ASSERT_EQ(pipe(order), 0);
        int status = RunInChild([&]() {
            close(order[0]);
            orderFd = order[1];
            EXCEPTIONREGISTRATIONRECORD first = {nullptr, WriteAThenSearch};
            EXCEPTIONREGISTRATIONRECORD second = {nullptr, WriteBThenSearch};
            if (!PrepareChild() || DosSetExceptionHandler(&first) != NO_ERROR ||
                DosSetExceptionHandler(&second) != NO_ERROR) {
                return 10;
            }
            kill(getpid(), signalCase.signalNumber);
            return 0;
        });
        close(order[1]);
        char seen[4] = {};
        ssize_t got = read(order[0], seen, sizeof seen - 1);
        close(order[0]);
        EXPECT_EQ(status, 128 + signalCase.signalNumber) << signalCase.name;
        EXPECT_EQ(got, 2) << signalCase.name;
        EXPECT_STREQ(seen, "ba") << signalCase.name;
    }
}

// Only the newest handler can be removed; once all are removed the default action is back.
TEST(PlatformExceptionTest, UnsetRemovesTheNewestHandlerOnly)
{
    int status = RunInChild([]() {
        EXCEPTIONREGISTRATIONRECORD taking = {nullptr, RecordAndContinue};
        EXCEPTIONREGISTRATIONRECORD passing = {nullptr, WriteAThenSearch};
        if (!PrepareChild() || DosSetExceptionHandler(&taking) != NO_ERROR ||
            DosSetExceptionHandler(&passing) != NO_ERROR) {
            return 10;
        }
        if (DosUnsetExceptionHandler(&taking) != ERROR_INVALID_PARAMETER) {
            return 11;
        }
        if (DosUnsetExceptionHandler(&passing) != NO_ERROR) {
            return 12;
        }
        orderFd = -1; // the removed handler would fail its write and continue execution
        kill(getpid(), SIGTERM);
        if (handlerCalls.load() != 1) {
            return 13;
        }
        if (DosUnsetExceptionHandler(&taking) != NO_ERROR) {
            return 14;
        }
        kill(getpid(), SIGTERM);
        return 15;
    });
    EXPECT_EQ(status, 128 + SIGTERM);
}

TEST(PlatformExceptionTest, InvalidArgumentsAreRefused)
{
    EXPECT_EQ(DosSetExceptionHandler(nullptr), ERROR_INVALID_PARAMETER);
    EXCEPTIONREGISTRATIONRECORD noHandler = {nullptr, nullptr};
    EXPECT_EQ(DosSetExceptionHandler(&noHandler), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosUnsetExceptionHandler(nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosRaiseException(nullptr), ERROR_INVALID_PARAMETER);
    EXCEPTIONREPORTRECORD unknownSignal = SignalReport(2);
    EXPECT_EQ(DosRaiseException(&unknownSignal), ERROR_INVALID_PARAMETER);
    EXCEPTIONREPORTRECORD noSignalNumber = SignalReport(XCPT_SIGNAL_INTR);
    noSignalNumber.cParameters = 0;
    EXPECT_EQ(DosRaiseException(&noSignalNumber), ERROR_INVALID_PARAMETER);
}

// A signal exception raised on another thread runs the main thread's handler there, and the
// main thread's sleep ends at once with ERROR_INTERRUPT.
TEST(PlatformExceptionTest, RaisedSignalWakesTheSleepingMainThread)
{
    int status = RunInChild([]() {
        EXCEPTIONREGISTRATIONRECORD registration = {nullptr, RecordAndContinue};
        if (!PrepareChild() || DosSetExceptionHandler(&registration) != NO_ERROR) {
            return 10;
        }
        TID raiser = 0;
        if (DosCreateThread(&raiser, RaiseSignalException, XCPT_SIGNAL_BREAK, 0, 8182) !=
            NO_ERROR) {
            return 11;
        }
        if (DosSleep(60000) != ERROR_INTERRUPT) {
            return 12;
        }
        if (seenException.load() != XCPT_SIGNAL || seenSignalCode.load() != XCPT_SIGNAL_BREAK) {
            return 13;
        }
        return handlerThread.load() == getpid() ? 0 : 14;
    });
    EXPECT_EQ(status, 0);
}

// The same for a main thread waiting on a semaphore that nobody posts.
TEST(PlatformExceptionTest, RaisedSignalWakesTheWaitingMainThread)
{
    int status = RunInChild([]() {
        EXCEPTIONREGISTRATIONRECORD registration = {nullptr, RecordAndContinue};
        HEV neverPosted = 0;
        if (!PrepareChild() || DosSetExceptionHandler(&registration) != NO_ERROR ||
            DosCreateEventSem(nullptr, &neverPosted, 0, 0) != NO_ERROR) {
            return 10;
        }
        TID raiser = 0;
        if (DosCreateThread(&raiser, RaiseSignalException, XCPT_SIGNAL_KILLPROC, 0, 8182) !=
            NO_ERROR) {
            return 11;
        }
        if (DosWaitEventSem(neverPosted, SEM_INDEFINITE_WAIT) != ERROR_INTERRUPT) {
            return 12;
        }
        return seenSignalCode.load() == XCPT_SIGNAL_KILLPROC ? 0 : 13;
    });
    EXPECT_EQ(status, 0);
}

// A kill request from another process ends the sleep of the main thread.
TEST(PlatformExceptionTest, SignalFromAnotherProcessWakesTheSleepingMainThread)
{
    HeldChild sleeper;
    bool childReady = StartHeldChild(sleeper, [](const HeldChildLink& link) {
        EXCEPTIONREGISTRATIONRECORD registration = {nullptr, RecordAndContinue};
        if (!PrepareChild() || DosSetExceptionHandler(&registration) != NO_ERROR) {
            return 10;
        }
        if (!TellReady(link)) {
            return 11;
        }
        // The signal may come before the sleep starts or during it; both end it at once.
        return DosSleep(60000) == ERROR_INTERRUPT && seenSignalCode.load() == XCPT_SIGNAL_KILLPROC
                   ? 0
                   : 12;
    });
    if (childReady) {
        EXPECT_EQ(kill(sleeper.pid, SIGTERM), 0);
    }
    EXPECT_EQ(WaitHeldChild(sleeper), 0);
    EXPECT_TRUE(childReady);
}

// A signal that came before the sleep was entered ends it all the same, and every later sleep
// and wait of the stopping process returns at once.
TEST(PlatformExceptionTest, SignalBeforeTheSleepStillEndsIt)
{
    int status = RunInChild([]() {
        EXCEPTIONREGISTRATIONRECORD registration = {nullptr, RecordAndContinue};
        HEV neverPosted = 0;
        if (!PrepareChild() || DosSetExceptionHandler(&registration) != NO_ERROR ||
            DosCreateEventSem(nullptr, &neverPosted, 0, 0) != NO_ERROR) {
            return 10;
        }
        if (raise(SIGINT) != 0 || handlerCalls.load() != 1) {
            return 11;
        }
        if (DosSleep(60000) != ERROR_INTERRUPT) {
            return 12;
        }
        if (DosSleep(60000) != ERROR_INTERRUPT) {
            return 13;
        }
        if (DosWaitEventSem(neverPosted, SEM_INDEFINITE_WAIT) != ERROR_INTERRUPT) {
            return 14;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// With no handler registered anywhere a raised signal exception has the signal's default
// effect on the process.
TEST(PlatformExceptionTest, RaisedSignalWithoutHandlersHasTheDefaultEffect)
{
    for (const SignalCase& signalCase : {SIGNAL_CASES[0], SIGNAL_CASES[2]}) {
        int status = RunInChild([&signalCase]() {
            if (!PrepareChild()) {
                return 10;
            }
            EXCEPTIONREPORTRECORD report = SignalReport(signalCase.signalCode);
            DosRaiseException(&report);
            return 11;
        });
        EXPECT_EQ(status, 128 + signalCase.signalNumber) << signalCase.name;
    }
}

// Other exceptions go to the raising thread's own chain at once; one that no handler there
// continues ends the process abnormally, even when the main thread has a handler.
TEST(PlatformExceptionTest, OtherExceptionsGoToTheRaisingThreadsChain)
{
    int taken = RunInChild([]() {
        EXCEPTIONREGISTRATIONRECORD passing = {nullptr, WriteAThenSearch};
        EXCEPTIONREGISTRATIONRECORD taking = {nullptr, RecordAndContinue};
        int ignored[2];
        if (!PrepareChild() || pipe(ignored) != 0) {
            return 10;
        }
        orderFd = ignored[1];
        if (DosSetExceptionHandler(&taking) != NO_ERROR ||
            DosSetExceptionHandler(&passing) != NO_ERROR) {
            return 11;
        }
        EXCEPTIONREPORTRECORD report = {};
        report.ExceptionNum = USER_EXCEPTION;
        if (DosRaiseException(&report) != NO_ERROR) {
            return 12;
        }
        return handlerCalls.load() == 1 && seenException.load() == USER_EXCEPTION ? 0 : 13;
    });
    EXPECT_EQ(taken, 0);

    int untaken = RunInChild([]() {
        EXCEPTIONREGISTRATIONRECORD passing = {nullptr, WriteAThenSearch};
        int ignored[2];
        if (!PrepareChild() || pipe(ignored) != 0) {
            return 10;
        }
        orderFd = ignored[1];
        if (DosSetExceptionHandler(&passing) != NO_ERROR) {
            return 11;
        }
        RaiseUserException(0);
        return 12;
    });
    EXPECT_EQ(untaken, 128 + SIGABRT);

    int otherThread = RunInChild([]() {
        EXCEPTIONREGISTRATIONRECORD taking = {nullptr, RecordAndContinue};
        if (!PrepareChild() || DosSetExceptionHandler(&taking) != NO_ERROR) {
            return 10;
        }
        TID raiser = 0;
        if (DosCreateThread(&raiser, RaiseUserException, 0, 0, 0) != NO_ERROR) {
            return 11;
        }
        DosSleep(60000);
        return 12;
    });
    EXPECT_EQ(otherThread, 128 + SIGABRT);
}

// A real memory fault is not an exception the handlers could swallow: it ends the process.
TEST(PlatformExceptionTest, MemoryFaultStillKillsTheProcess)
{
    int status = RunInChild([]() {
        // The fault's own default action, in place of whatever a sanitizer installed.
        if (!PrepareChild() || signal(SIGSEGV, SIG_DFL) == SIG_ERR) {
            return 10;
        }
        EXCEPTIONREGISTRATIONRECORD registration = {nullptr, RecordAndContinue};
        if (DosSetExceptionHandler(&registration) != NO_ERROR) {
            return 11;
        }
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) {
            return 12;
        }
        *static_cast<volatile int*>(page) = 1;
        return 13;
    });
    EXPECT_EQ(status, 128 + SIGSEGV);
}

} // namespace
