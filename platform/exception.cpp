// DosSetExceptionHandler, DosUnsetExceptionHandler and DosRaiseException.
//
// OS/2 promises: each thread has a chain of exception handlers, the newest first; an exception
// is offered to them in turn until one answers XCPT_CONTINUE_EXECUTION. Ctrl+C, Ctrl+Break and
// kill requests arrive on the process's main thread as XCPT_SIGNAL; a signal no handler takes
// has its default effect, and any other exception no handler takes ends the process. Linux has
// no chains, and it runs a signal handler installed for the whole process on whichever thread
// does not block the signal. So the chains are kept here: a thread_local head per thread, and
// the main thread's head (the main thread is the first one that registers a handler) also in
// an atomic that a signal handler can read on any thread. The first registration installs one
// signal handler for SIGINT, SIGQUIT, SIGTERM and SIGHUP, without SA_RESTART so that blocking
// calls end; it walks the main thread's chain and, when no handler takes the signal, restores
// the default action and raises the signal again. Threads started by DosCreateThread block the
// four signals, so the kernel hands them to the main thread. Hardware faults (SIGSEGV and the
// like) are never turned into exceptions: no handler can swallow a fault.
//
// A signal ends a blocking call only when it lands during the call. So the signal handler also
// makes an eventfd readable that the blocking calls poll (signalwake.h); it is never drained,
// so once a process has been interrupted every later sleep or wait returns at once, as a
// stopping process needs.
#include "platform/doscalls.h"
#include "platform/internal/errors.h"
#include "platform/internal/faultpoint.h"
#include "platform/signalwake.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// One interrupt signal and the XCPT_SIGNAL number its report carries.
struct SignalException {
    int signalNumber; // the Linux signal
    ULONG signalCode; // ExceptionInfo[0] of its report
};

// A raised XCPT_SIGNAL_KILLPROC is sent as SIGTERM, the first signal that carries it.
constexpr SignalException SIGNAL_EXCEPTIONS[] = {
    {SIGINT, XCPT_SIGNAL_INTR},
    {SIGQUIT, XCPT_SIGNAL_BREAK},
    {SIGTERM, XCPT_SIGNAL_KILLPROC},
    {SIGHUP, XCPT_SIGNAL_KILLPROC},
};

// How signals reach the main thread's chain. Everything a signal handler reads is a lock-free
// atomic.
struct InterruptRouting {
    std::mutex setupLock;                                  // serialises the first registration
    std::atomic<bool> installed{false};                    // the signal handler is in place
    pthread_t mainThread;                                  // set before `installed`
    std::atomic<EXCEPTIONREGISTRATIONRECORD*> mainChain{}; // head of the main thread's chain
    std::atomic<int> wakeDescriptor{-1};                   // eventfd, readable once interrupted
    std::atomic<bool> interrupted{false};                  // a signal has been routed
};
static_assert(std::atomic<EXCEPTIONREGISTRATIONRECORD*>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler reads only lock-free atomics");

InterruptRouting routing;

// Head of the calling thread's chain.
thread_local EXCEPTIONREGISTRATIONRECORD* threadChain = nullptr;

ULONG SignalCodeOf(int signalNumber)
{
    for (const SignalException& mapping : SIGNAL_EXCEPTIONS) {
        if (mapping.signalNumber == signalNumber) {
            return mapping.signalCode;
        }
    }
    return 0;
}

// The signal a raised XCPT_SIGNAL is sent as; 0 for an unknown signal number.
int SignalOfCode(ULONG signalCode)
{
    for (const SignalException& mapping : SIGNAL_EXCEPTIONS) {
        if (mapping.signalCode == signalCode) {
            return mapping.signalNumber;
        }
    }
    return 0;
}

// Offers the report to the handlers of a chain; true when one continues execution.
bool OfferToChain(EXCEPTIONREGISTRATIONRECORD* head, EXCEPTIONREPORTRECORD* report)
{
    for (EXCEPTIONREGISTRATIONRECORD* record = head; record != nullptr;
         record = record->prev_structure) {
        if (record->ExceptionHandler(report, record, nullptr, nullptr) ==
            XCPT_CONTINUE_EXECUTION) {
            return true;
        }
    }
    return false;
}

// Runs in signal context: only async-signal-safe calls, errno kept for the interrupted code.
// The process is marked interrupted after the handlers ran, so that a sleep or wait that wakes
// on it (on another thread, when the signal landed there) sees what the handlers stored.
void RouteInterruptSignal(int signalNumber)
{
    int savedErrno = errno;
    EXCEPTIONREPORTRECORD report = {};
    report.ExceptionNum = XCPT_SIGNAL;
    report.cParameters = 1;
    report.ExceptionInfo[0] = SignalCodeOf(signalNumber);
    if (!OfferToChain(routing.mainChain.load(), &report)) {
        // No handler took it: the default action, as if no handler had been installed. The
        // signal is blocked while this handler runs, so it is delivered when the handler ends.
        struct sigaction byDefault = {};
        byDefault.sa_handler = SIG_DFL;
        if (sigemptyset(&byDefault.sa_mask) == 0 &&
            sigaction(signalNumber, &byDefault, nullptr) == 0) {
            raise(signalNumber);
        }
    }
    routing.interrupted.store(true);
    int wake = routing.wakeDescriptor.load();
    if (wake >= 0) {
        uint64_t one = 1;
        // Fails only when the count would overflow, and then the descriptor is readable anyway.
        if (write(wake, &one, sizeof one) < 0) {
        }
    }
    errno = savedErrno;
}

// A child started by fork has one thread, the one that forked: it becomes the child's main
// thread, and it gets a wake descriptor of its own so that the two processes' interrupts stay
// apart. If no descriptor can be had the child keeps sharing the parent's. eventfd and close
// are plain system calls, safe in the child of a multithreaded process.
void AdoptInterruptRoutingInChild()
{
    routing.mainThread = pthread_self();
    routing.mainChain.store(threadChain);
    int fresh = eventfd(routing.interrupted.load() ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fresh < 0) {
        return;
    }
    int inherited = routing.wakeDescriptor.exchange(fresh);
    if (inherited >= 0 && close(inherited) != 0) {
        // The descriptor is gone either way; nothing else refers to it.
    }
}

// Sets up what the first registration needs: the wake descriptor, the main thread and the
// signal handler. The handler replaces an inherited SIG_IGN as well (a shell starts background
// jobs with SIGINT and SIGQUIT ignored): the program registered its handlers to be told, and a
// raised XCPT_SIGNAL travels as one of these signals.
APIRET InstallInterruptRouting()
{
    std::lock_guard<std::mutex> guard(routing.setupLock);
    if (routing.installed.load()) {
        return NO_ERROR;
    }
    if (routing.wakeDescriptor.load() < 0) {
        int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            return Os2ErrorFromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
        }
        routing.wakeDescriptor.store(wake);
        int err = pthread_atfork(nullptr, nullptr, AdoptInterruptRoutingInChild);
        if (err != 0) {
            return Os2ErrorFromErrno(err, ERROR_NOT_ENOUGH_MEMORY);
        }
    }
    routing.mainThread = pthread_self();
    struct sigaction onInterrupt = {};
    onInterrupt.sa_handler = RouteInterruptSignal;
    onInterrupt.sa_flags = 0; // no SA_RESTART: a signal ends a sleep or a wait
    // The handlers do not nest: one interrupt is routed at a time.
    int maskError = InterruptSignalSet(&onInterrupt.sa_mask);
    if (maskError != 0) {
        return Os2ErrorFromErrno(maskError, ERROR_INVALID_PARAMETER);
    }
    // Should a later signal fail, the earlier ones walk a chain that is still empty, which is
    // their default action: the process is as if no handler had been registered.
    for (const SignalException& mapping : SIGNAL_EXCEPTIONS) {
        if (sigaction(mapping.signalNumber, &onInterrupt, nullptr) != 0) {
            return Os2ErrorFromErrno(errno, ERROR_INVALID_PARAMETER);
        }
    }
    routing.installed.store(true);
    return NO_ERROR;
}

bool IsMainThread()
{
    return routing.installed.load() && pthread_equal(pthread_self(), routing.mainThread) != 0;
}

// XCPT_SIGNAL raised by the program: sent as the signal it stands for, to the main thread when
// handlers are installed (its handlers run, and a sleep or wait there ends), else to the
// process, whose default action then stands.
APIRET RaiseSignalException(const EXCEPTIONREPORTRECORD& report)
{
    if (report.cParameters < 1) {
        return ERROR_INVALID_PARAMETER;
    }
    int signalNumber = SignalOfCode(report.ExceptionInfo[0]);
    if (signalNumber == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!routing.installed.load()) {
        if (kill(getpid(), signalNumber) != 0) {
            return Os2ErrorFromErrno(errno, ERROR_INVALID_PARAMETER);
        }
        return NO_ERROR;
    }
    int err = pthread_kill(routing.mainThread, signalNumber);
    if (err != 0) {
        return Os2ErrorFromErrno(err, ERROR_INVALID_PARAMETER);
    }
    return NO_ERROR;
}

} // namespace

int InterruptSignalSet(sigset_t* set)
{
    if (sigemptyset(set) != 0) {
        return errno;
    }
    for (const SignalException& mapping : SIGNAL_EXCEPTIONS) {
        if (sigaddset(set, mapping.signalNumber) != 0) {
            return errno;
        }
    }
    return 0;
}

int InterruptWakeDescriptor()
{
    return routing.wakeDescriptor.load();
}

bool ProcessInterrupted()
{
    return routing.interrupted.load();
}

APIRET DosSetExceptionHandler(PEXCEPTIONREGISTRATIONRECORD pERegRec)
{
    PLATFORM_FAULT_POINT(CALL_DosSetExceptionHandler);
    if (pERegRec == nullptr || pERegRec->ExceptionHandler == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    APIRET rc = InstallInterruptRouting();
    if (rc != NO_ERROR) {
        return rc;
    }
    // Linked before it becomes the head, so that a signal sees a whole chain at every instant.
    pERegRec->prev_structure = threadChain;
    threadChain = pERegRec;
    if (IsMainThread()) {
        routing.mainChain.store(pERegRec);
    }
    return NO_ERROR;
}

// Only the newest record of the calling thread can be removed: the chain is a stack, and a
// record further down belongs to a caller that is still running.
APIRET DosUnsetExceptionHandler(PEXCEPTIONREGISTRATIONRECORD pERegRec)
{
    if (pERegRec == nullptr || pERegRec != threadChain) {
        return ERROR_INVALID_PARAMETER;
    }
    threadChain = pERegRec->prev_structure;
    if (IsMainThread()) {
        routing.mainChain.store(threadChain);
    }
    return NO_ERROR;
}

// An exception other than XCPT_SIGNAL is offered to the calling thread's chain at once. One no
// handler continues ends the process as OS/2 ends it, without a word: abort(), so that the end
// shows as abnormal.
APIRET DosRaiseException(PEXCEPTIONREPORTRECORD pexcept)
{
    PLATFORM_FAULT_POINT(CALL_DosRaiseException);
    if (pexcept == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (pexcept->ExceptionNum == XCPT_SIGNAL) {
        return RaiseSignalException(*pexcept);
    }
    if (OfferToChain(threadChain, pexcept)) {
        return NO_ERROR;
    }
    abort();
}
