// DosCreateThread.
//
// OS/2 promises: a new thread of the process runs the function with its one argument, on a
// stack of the size asked for, under a thread number small and unique in the process (1 is the
// first thread); it starts with its creator's priority and ends when the function returns.
// Ctrl+C and kill requests arrive on the main thread only. pthreads have a minimum stack size,
// know threads by kernel-wide ids, hand a process's signal to any thread that does not block
// it, and start a thread of a creator with SCHED_RESET_ON_FORK (which DosSetPriority sets) at
// the default scheduling. So the stack is raised to the minimum; a table maps each thread
// number to its Linux id, which the new thread fills in before its function runs while the
// creator waits, so that DosSetPriority takes the number at once; the four interrupt signals
// are blocked in the creator around pthread_create, so that the thread starts with them
// blocked and no signal can reach it in between; and the new thread takes over its creator's
// scheduling before its function runs.
#include "platform/doscalls.h"
#include "platform/internal/errors.h"
#include "platform/internal/faultpoint.h"
#include "platform/internal/scheduling.h"
#include "platform/signalwake.h"
#include "platform/internal/threadstart.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

namespace {

constexpr int MAX_CREATED_THREADS = 1024;
constexpr TID FIRST_CREATED_THREAD = FIRST_THREAD + 1;
constexpr ULONG CREATE_FLAGS_KNOWN = CREATE_SUSPENDED | STACK_COMMITTED;

// One thread number.
struct ThreadSlot {
    bool inUse;    // the number belongs to a running thread, or to one being started
    pid_t linuxId; // its Linux thread id; 0 until the thread has recorded it
};

// The threads DosCreateThread started that still run; entry n is thread FIRST_CREATED_THREAD + n.
struct ThreadTable {
    std::mutex lock;
    ThreadSlot slots[MAX_CREATED_THREADS];
};

ThreadTable threadTable;

// The fork handlers are registered once, outside the table lock, which fork takes after its own.
pthread_once_t forkHandlersOnce = PTHREAD_ONCE_INIT;
int forkHandlersError; // what pthread_atfork returned

// What the creator hands to the new thread. It lives on the creator's stack until `started`
// is posted.
struct ThreadStart {
    PFNTHREAD function;          // what the thread runs
    ULONG argument;              // its argument
    TID number;                  // OS/2 thread number, 0 for none
    ThreadScheduling scheduling; // the creator's scheduling
    sem_t started;               // posted once the number is usable
};

void LockForFork()
{
    threadTable.lock.lock();
}

void UnlockInParent()
{
    threadTable.lock.unlock();
}

// A child started by fork has only the thread that forked: no number names a thread of its
// own, and a number must never reach one of the parent's threads.
void ForgetThreadsInChild()
{
    for (ThreadSlot& slot : threadTable.slots) {
        slot = ThreadSlot{false, 0};
    }
    threadTable.lock.unlock();
}

void RegisterForkHandlers()
{
    forkHandlersError = pthread_atfork(LockForFork, UnlockInParent, ForgetThreadsInChild);
}

// The lowest free number (OS/2 reuses the numbers of ended threads); 0 when all are taken.
TID ReserveThreadNumber()
{
    std::lock_guard<std::mutex> guard(threadTable.lock);
    for (int index = 0; index < MAX_CREATED_THREADS; index++) {
        ThreadSlot& slot = threadTable.slots[index];
        if (!slot.inUse) {
            slot.inUse = true;
            slot.linuxId = 0;
            return FIRST_CREATED_THREAD + static_cast<TID>(index);
        }
    }
    return 0;
}

ThreadSlot* SlotOf(TID number)
{
    if (number < FIRST_CREATED_THREAD ||
        number - FIRST_CREATED_THREAD >= static_cast<TID>(MAX_CREATED_THREADS)) {
        return nullptr;
    }
    return &threadTable.slots[number - FIRST_CREATED_THREAD];
}

void RecordLinuxId(TID number, pid_t linuxId)
{
    std::lock_guard<std::mutex> guard(threadTable.lock);
    ThreadSlot* slot = SlotOf(number);
    if (slot != nullptr) {
        slot->linuxId = linuxId;
    }
}

// `linuxId` 0 releases a number whose thread never ran; otherwise the number is released only
// if it is still that thread's (in a child started by fork it may be another's by now).
void ReleaseThreadNumber(TID number, pid_t linuxId)
{
    std::lock_guard<std::mutex> guard(threadTable.lock);
    ThreadSlot* slot = SlotOf(number);
    if (slot == nullptr || (linuxId != 0 && slot->linuxId != linuxId)) {
        return;
    }
    *slot = ThreadSlot{false, 0};
}

void* RunStartedThread(void* startRecord)
{
    ThreadStart* start = static_cast<ThreadStart*>(startRecord);
    PFNTHREAD function = start->function;
    ULONG argument = start->argument;
    TID number = start->number;
    AdoptScheduling(start->scheduling);
    if (number != 0) {
        RecordLinuxId(number, gettid());
    }
    // The creator may return, and its stack with `start` go, once this is posted. sem_post
    // fails only for an invalid semaphore.
    if (sem_post(&start->started) != 0) {
        abort();
    }
    function(argument);
    if (number != 0) {
        ReleaseThreadNumber(number, gettid());
    }
    return nullptr;
}

// A stack size pthreads accepts: at least the minimum, a whole number of pages.
size_t UsableStackSize(size_t requested)
{
    size_t size = requested < static_cast<size_t>(PTHREAD_STACK_MIN)
                      ? static_cast<size_t>(PTHREAD_STACK_MIN)
                      : requested;
    long pageSize = sysconf(_SC_PAGESIZE);
    size_t page = pageSize > 0 ? static_cast<size_t>(pageSize) : 4096;
    return (size + page - 1) / page * page;
}

// Creates the thread with the interrupt signals blocked in the creator for the moment of the
// creation; the new thread inherits that mask.
int CreateWithInterruptsBlocked(pthread_attr_t* attributes, ThreadStart* start)
{
    sigset_t blocked;
    int setError = InterruptSignalSet(&blocked);
    if (setError != 0) {
        return setError;
    }
    sigset_t previous;
    int err = pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    if (err != 0) {
        return err;
    }
    pthread_t thread;
    err = pthread_create(&thread, attributes, RunStartedThread, start);
    int restoreErr = pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return err != 0 ? err : restoreErr;
}

// sem_destroy fails only for an invalid semaphore, and nothing waits on this one any more.
void DestroyStartedSemaphore(sem_t* started)
{
    if (sem_destroy(started) != 0) {
        abort();
    }
}

} // namespace

int StartThread(PFNTHREAD function, ULONG argument, size_t stackSize, TID number)
{
    ThreadStart start = {};
    start.function = function;
    start.argument = argument;
    start.number = number;
    int err = CaptureScheduling(&start.scheduling);
    if (err != 0) {
        return err;
    }
    if (sem_init(&start.started, 0, 0) != 0) {
        return errno;
    }
    pthread_attr_t attributes;
    err = pthread_attr_init(&attributes);
    if (err != 0) {
        DestroyStartedSemaphore(&start.started);
        return err;
    }
    err = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (err == 0 && stackSize != 0) {
        err = pthread_attr_setstacksize(&attributes, UsableStackSize(stackSize));
    }
    if (err == 0) {
        err = CreateWithInterruptsBlocked(&attributes, &start);
    }
    if (pthread_attr_destroy(&attributes) != 0 && err == 0) {
        err = EINVAL;
    }
    if (err == 0) {
        // The wait is restarted after a signal: the thread posts in any case.
        while (sem_wait(&start.started) != 0) {
            if (errno != EINTR) {
                abort();
            }
        }
    }
    DestroyStartedSemaphore(&start.started);
    return err;
}

bool LinuxThreadOf(TID number, pid_t* linuxId)
{
    if (number == FIRST_THREAD) {
        *linuxId = getpid();
        return true;
    }
    std::lock_guard<std::mutex> guard(threadTable.lock);
    ThreadSlot* slot = SlotOf(number);
    if (slot == nullptr || !slot->inUse || slot->linuxId == 0) {
        return false;
    }
    *linuxId = slot->linuxId;
    return true;
}

// CREATE_SUSPENDED is refused: nothing here resumes a thread. STACK_COMMITTED is accepted and
// has no effect, since the stack is mapped whole. A thread cannot be had when the process or
// the system has as many as it may (pthread_create's EAGAIN): ERROR_MAX_THRDS_REACHED.
APIRET DosCreateThread(PTID ptid, PFNTHREAD pfn, ULONG param, ULONG flag, ULONG cbStack)
{
    PLATFORM_FAULT_POINT(CALL_DosCreateThread);
    if (ptid == nullptr || pfn == nullptr || (flag & ~CREATE_FLAGS_KNOWN) != 0 ||
        (flag & CREATE_SUSPENDED) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    int err = pthread_once(&forkHandlersOnce, RegisterForkHandlers);
    if (err != 0 || forkHandlersError != 0) {
        return Os2ErrorFromErrno(err != 0 ? err : forkHandlersError, ERROR_NOT_ENOUGH_MEMORY);
    }
    TID number = ReserveThreadNumber();
    if (number == 0) {
        return ERROR_MAX_THRDS_REACHED;
    }
    size_t stackSize = UsableStackSize(cbStack);
    err = StartThread(pfn, param, stackSize, number);
    if (err != 0) {
        ReleaseThreadNumber(number, 0);
        return Os2ErrorFromErrno(err, ERROR_MAX_THRDS_REACHED);
    }
    *ptid = number;
    return NO_ERROR;
}
