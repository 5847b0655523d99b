// DosCreateEventSem, DosOpenEventSem, DosPostEventSem, DosWaitEventSem and DosCloseEventSem.
//
// OS/2 promises: an event semaphore is created reset or posted; a named one ("\SEM32\...") is
// opened and posted by other processes, a second create of the name fails with
// ERROR_DUPLICATE_NAME, and the name goes when its creator closes it or ends; only the
// creator's user (or root) may open it; a post of a posted semaphore returns
// ERROR_ALREADY_POSTED; a wait blocks until the semaphore is posted or the time-out passes.
// Linux has no named event object that vanishes with its process, not even on SIGKILL. So
// the state stays in the creator's process: a posted flag and an eventfd that becomes readable
// when posted, which a wait polls; the name is an abstract unix-domain socket the creator binds
// (semname.h), which the kernel removes with the process and refuses to bind twice; and other
// processes post through a connection to it that the creator's service thread answers
// (semservice.cpp). Any process may bind any abstract name, so the opener checks who holds it
// (SO_PEERCRED of the listener, semholder.h) and trusts only its own user or root: a socket of
// another user on the name is never taken for the semaphore, and root opens root's only. An
// opener or poster waits for the creator's answer a bounded time (ERROR_TIMEOUT after it), so
// that a creator that is stopped or wedged cannot hold it.
//
// Here, as the project uses them: semaphores are never reset, so the eventfd is never drained;
// a private semaphore (no name) is local to the process, and DC_SEM_SHARED without a name is
// refused with ERROR_NOT_SUPPORTED, since such a handle cannot be passed to another process;
// a wait on an opened (not created) handle returns ERROR_NOT_SUPPORTED; a post through an
// opened handle whose creator has closed it or ended returns ERROR_SEM_NOT_FOUND. A wait also
// ends with ERROR_INTERRUPT once the process is interrupted (signalwake.h), like a sleep.
// A child process started by fork keeps none of the parent's semaphores: inherited
// descriptors are closed in it at once, so that a child never holds a name for its parent.
#include "platform/doscalls.h"
#include "platform/errors.h"
#include "platform/faultpoint.h"
#include "platform/semholder.h"
#include "platform/semname.h"
#include "platform/semtable.h"
#include "platform/signalwake.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

SemaphoreTable semaphoreTable;

namespace {

constexpr ULONG CREATE_ATTRIBUTES_KNOWN = DC_SEM_SHARED;
constexpr int LISTEN_BACKLOG = 16;
// How long an opener or poster waits for the creator's answer.
constexpr int REPLY_TIME_LIMIT_MS = 5000;

// One request through an opened handle at a time, so that each reply reaches its request.
std::mutex remoteExchange;

HEV HandleOf(int index)
{
    return static_cast<HEV>(index + 1);
}

// The entry of a handle in use; null for any other value, and for a semaphore being closed.
// Lock held.
EventSemaphore* SemaphoreOf(HEV hev)
{
    if (hev == 0 || hev > static_cast<HEV>(MAX_EVENT_SEMAPHORES)) {
        return nullptr;
    }
    EventSemaphore* semaphore = &semaphoreTable.semaphores[hev - 1];
    if (semaphore->kind == SEMAPHORE_FREE || semaphore->closing) {
        return nullptr;
    }
    return semaphore;
}

int FreeEntry()
{
    for (int index = 0; index < MAX_EVENT_SEMAPHORES; index++) {
        if (semaphoreTable.semaphores[index].kind == SEMAPHORE_FREE) {
            return index;
        }
    }
    return -1;
}

EventSemaphore UnusedSemaphore()
{
    return EventSemaphore{SEMAPHORE_FREE, false, -1, -1, false, 0, -1, 0};
}

// A close error is reported; the descriptor is gone in any case and is never closed again.
APIRET CloseDescriptor(int fd)
{
    if (fd >= 0 && close(fd) != 0) {
        return Os2ErrorFromErrno(errno, ERROR_INVALID_HANDLE);
    }
    return NO_ERROR;
}

// Fork handlers: the locks are taken around the fork so that the child finds the table whole.
void LockForFork()
{
    remoteExchange.lock();
    semaphoreTable.lock.lock();
}

void UnlockInParent()
{
    semaphoreTable.lock.unlock();
    remoteExchange.unlock();
}

// The child has one thread and no service thread: every inherited descriptor is closed, so
// that the child holds no name, answers nothing and posts nothing for its parent. A closer
// that was waiting in the parent does not exist here, so the condition variable starts anew.
void DropInheritedSemaphores()
{
    for (EventSemaphore& semaphore : semaphoreTable.semaphores) {
        if (semaphore.kind != SEMAPHORE_FREE) {
            CloseDescriptor(semaphore.postedEvent);
            CloseDescriptor(semaphore.listener);
            CloseDescriptor(semaphore.connection);
        }
        semaphore = UnusedSemaphore();
    }
    for (ServiceConnection& connection : semaphoreTable.connections) {
        if (connection.inUse) {
            CloseDescriptor(connection.fd);
        }
        connection = ServiceConnection{false, -1, -1};
    }
    CloseDescriptor(semaphoreTable.serviceWake);
    semaphoreTable.serviceWake = -1;
    semaphoreTable.servicePid = 0;
    new (&semaphoreTable.listenerClosed) std::condition_variable;
    UnlockInParent();
}

// The fork handlers are registered once, outside the table lock, which fork takes after its own.
pthread_once_t forkHandlersOnce = PTHREAD_ONCE_INIT;
int forkHandlersError; // what pthread_atfork returned

void RegisterForkHandlers()
{
    forkHandlersError = pthread_atfork(LockForFork, UnlockInParent, DropInheritedSemaphores);
}

APIRET SetForkHandlers()
{
    int err = pthread_once(&forkHandlersOnce, RegisterForkHandlers);
    if (err == 0) {
        err = forkHandlersError;
    }
    return err == 0 ? NO_ERROR : Os2ErrorFromErrno(err, ERROR_NOT_ENOUGH_MEMORY);
}

long MillisecondsSince(const struct timespec& start)
{
    struct timespec now = {};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return REPLY_TIME_LIMIT_MS;
    }
    return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
}

// Result of one request to a creator.
enum ExchangeResult {
    EXCHANGE_ANSWERED, // *reply holds the creator's answer
    EXCHANGE_CLOSED,   // the creator closed the connection (refused it, or is gone)
    EXCHANGE_TIMED_OUT,
    EXCHANGE_FAILED, // *failure holds the code
};

// Sends one request and waits, at most REPLY_TIME_LIMIT_MS, for its answer. Signals do not end
// the wait: it is bounded, and an opener or poster should finish.
ExchangeResult Exchange(int connection, uint32_t request, uint32_t* reply, APIRET* failure)
{
    if (send(connection, &request, sizeof request, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof request)) {
        if (errno == EPIPE || errno == ECONNRESET) {
            return EXCHANGE_CLOSED;
        }
        // A creator that reads nothing has filled the connection.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return EXCHANGE_TIMED_OUT;
        }
        *failure = Os2ErrorFromErrno(errno, ERROR_INVALID_HANDLE);
        return EXCHANGE_FAILED;
    }
    struct timespec start = {};
    if (clock_gettime(CLOCK_MONOTONIC, &start) != 0) {
        *failure = Os2ErrorFromErrno(errno, ERROR_INVALID_PARAMETER);
        return EXCHANGE_FAILED;
    }
    for (;;) {
        long left = REPLY_TIME_LIMIT_MS - MillisecondsSince(start);
        if (left < 0) {
            return EXCHANGE_TIMED_OUT;
        }
        struct pollfd answer = {connection, POLLIN, 0};
        int ready = poll(&answer, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            *failure = Os2ErrorFromErrno(errno, ERROR_INVALID_PARAMETER);
            return EXCHANGE_FAILED;
        }
        if (ready == 0) {
            return EXCHANGE_TIMED_OUT;
        }
        ssize_t got = recv(connection, reply, sizeof *reply, MSG_DONTWAIT);
        if (got == static_cast<ssize_t>(sizeof *reply)) {
            return EXCHANGE_ANSWERED;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;
        }
        if (got < 0 && errno != ECONNRESET) {
            *failure = Os2ErrorFromErrno(errno, ERROR_INVALID_HANDLE);
            return EXCHANGE_FAILED;
        }
        return EXCHANGE_CLOSED;
    }
}

// Connects to the creator of a named semaphore and has it accept the opener: the connection,
// or -1 with the code in *rc.
int ConnectToCreator(const struct sockaddr_un& address, socklen_t addressLength, APIRET* rc)
{
    EventSemHolder creator = {};
    int connection = ConnectToHolder(address, addressLength, &creator, rc);
    if (connection < 0) {
        return -1;
    }
    // Whoever listens on the name must be the opener's user or root: a socket that another
    // user bound on the name is not the semaphore, for root as for anyone.
    if (creator.uid != geteuid() && creator.uid != 0) {
        CloseDescriptor(connection);
        *rc = ERROR_ACCESS_DENIED;
        return -1;
    }
    uint32_t reply = 0;
    APIRET failure = NO_ERROR;
    switch (Exchange(connection, SEMAPHORE_REQUEST_OPEN, &reply, &failure)) {
    case EXCHANGE_ANSWERED:
        *rc = reply;
        break;
    case EXCHANGE_CLOSED:
        *rc = ERROR_ACCESS_DENIED; // the creator refused this user
        break;
    case EXCHANGE_TIMED_OUT:
        *rc = ERROR_TIMEOUT;
        break;
    case EXCHANGE_FAILED:
        *rc = failure;
        break;
    }
    if (*rc != NO_ERROR) {
        CloseDescriptor(connection);
        return -1;
    }
    return connection;
}

// Binds the name and listens on it: the listener, or -1 with the code in *rc.
int ListenOnName(const struct sockaddr_un& address, socklen_t addressLength, APIRET* rc)
{
    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        *rc = Os2ErrorFromErrno(errno, ERROR_TOO_MANY_OPEN_FILES);
        return -1;
    }
    if (bind(listener, reinterpret_cast<const struct sockaddr*>(&address), addressLength) != 0) {
        *rc = errno == EADDRINUSE ? ERROR_DUPLICATE_NAME
                                  : Os2ErrorFromErrno(errno, ERROR_INVALID_NAME);
        CloseDescriptor(listener);
        return -1;
    }
    if (listen(listener, LISTEN_BACKLOG) != 0) {
        *rc = Os2ErrorFromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
        CloseDescriptor(listener);
        return -1;
    }
    return listener;
}

APIRET PostThroughConnection(EventSemaphore& semaphore, std::unique_lock<std::mutex>& guard)
{
    semaphore.users++;
    int connection = semaphore.connection;
    guard.unlock();
    uint32_t reply = 0;
    APIRET failure = NO_ERROR;
    ExchangeResult result;
    {
        std::lock_guard<std::mutex> exchangeGuard(remoteExchange);
        result = Exchange(connection, SEMAPHORE_REQUEST_POST, &reply, &failure);
    }
    guard.lock();
    semaphore.users--;
    switch (result) {
    case EXCHANGE_ANSWERED:
        return reply;
    case EXCHANGE_CLOSED:
        return ERROR_SEM_NOT_FOUND;
    case EXCHANGE_TIMED_OUT:
        return ERROR_TIMEOUT;
    case EXCHANGE_FAILED:
        break;
    }
    return failure;
}

// Closes the listener of a created named semaphore: the service thread does it, since it may
// be polling the listener; the name is gone when this returns. Lock held.
APIRET CloseListener(EventSemaphore& semaphore, std::unique_lock<std::mutex>& guard)
{
    if (semaphoreTable.servicePid != getpid()) {
        APIRET rc = CloseDescriptor(semaphore.listener);
        semaphore.listener = -1;
        return rc;
    }
    semaphore.closing = true;
    APIRET rc = WakeSemaphoreService();
    if (rc != NO_ERROR) {
        return rc;
    }
    semaphoreTable.listenerClosed.wait(guard, [&semaphore]() { return semaphore.listener < 0; });
    return NO_ERROR;
}

} // namespace

APIRET PostCreatedSemaphore(EventSemaphore& semaphore)
{
    if (semaphore.posted) {
        return ERROR_ALREADY_POSTED;
    }
    uint64_t one = 1;
    if (write(semaphore.postedEvent, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
        return Os2ErrorFromErrno(errno, ERROR_INVALID_HANDLE);
    }
    semaphore.posted = true;
    return NO_ERROR;
}

APIRET DosCreateEventSem(PCSZ pszName, PHEV phev, ULONG flAttr, BOOL32 fState)
{
    PLATFORM_FAULT_POINT(CALL_DosCreateEventSem);
    if (phev == nullptr || (flAttr & ~CREATE_ATTRIBUTES_KNOWN) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (pszName == nullptr && (flAttr & DC_SEM_SHARED) != 0) {
        return ERROR_NOT_SUPPORTED;
    }
    struct sockaddr_un address = {};
    socklen_t addressLength = 0;
    if (pszName != nullptr) {
        APIRET rc = SemaphoreAddressOf(pszName, &address, &addressLength);
        if (rc != NO_ERROR) {
            return rc;
        }
    }
    APIRET rc = SetForkHandlers();
    if (rc != NO_ERROR) {
        return rc;
    }
    std::lock_guard<std::mutex> guard(semaphoreTable.lock);
    int index = FreeEntry();
    if (index < 0) {
        return ERROR_TOO_MANY_SEMAPHORES;
    }
    int postedEvent = eventfd(fState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (postedEvent < 0) {
        return Os2ErrorFromErrno(errno, ERROR_TOO_MANY_OPEN_FILES);
    }
    int listener = -1;
    if (pszName != nullptr) {
        listener = ListenOnName(address, addressLength, &rc);
        if (listener < 0) {
            CloseDescriptor(postedEvent);
            return rc;
        }
        rc = StartSemaphoreService();
        if (rc != NO_ERROR) {
            CloseDescriptor(listener);
            CloseDescriptor(postedEvent);
            return rc;
        }
    }
    EventSemaphore& semaphore = semaphoreTable.semaphores[index];
    semaphore = UnusedSemaphore();
    semaphore.kind = SEMAPHORE_CREATED;
    semaphore.posted = fState != 0;
    semaphore.postedEvent = postedEvent;
    semaphore.listener = listener;
    semaphore.creatorUid = geteuid();
    if (listener >= 0) {
        rc = WakeSemaphoreService();
        if (rc != NO_ERROR) {
            // Not yet watched, so not yet the service thread's to close.
            CloseDescriptor(listener);
            CloseDescriptor(postedEvent);
            semaphore = UnusedSemaphore();
            return rc;
        }
    }
    *phev = HandleOf(index);
    return NO_ERROR;
}

// Opening by handle (a null name) is for shared unnamed semaphores, which are not provided.
APIRET DosOpenEventSem(PCSZ pszName, PHEV phev)
{
    PLATFORM_FAULT_POINT(CALL_DosOpenEventSem);
    if (phev == nullptr || pszName == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    struct sockaddr_un address = {};
    socklen_t addressLength = 0;
    APIRET rc = SemaphoreAddressOf(pszName, &address, &addressLength);
    if (rc != NO_ERROR) {
        return rc;
    }
    rc = SetForkHandlers();
    if (rc != NO_ERROR) {
        return rc;
    }
    // Not under the lock: the creator may be this process, whose service thread needs it.
    int connection = ConnectToCreator(address, addressLength, &rc);
    if (connection < 0) {
        return rc;
    }
    std::lock_guard<std::mutex> guard(semaphoreTable.lock);
    int index = FreeEntry();
    if (index < 0) {
        CloseDescriptor(connection);
        return ERROR_TOO_MANY_SEMAPHORES;
    }
    EventSemaphore& semaphore = semaphoreTable.semaphores[index];
    semaphore = UnusedSemaphore();
    semaphore.kind = SEMAPHORE_OPENED;
    semaphore.connection = connection;
    *phev = HandleOf(index);
    return NO_ERROR;
}

APIRET DosPostEventSem(HEV hev)
{
    PLATFORM_FAULT_POINT(CALL_DosPostEventSem);
    std::unique_lock<std::mutex> guard(semaphoreTable.lock);
    EventSemaphore* semaphore = SemaphoreOf(hev);
    if (semaphore == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    if (semaphore->kind == SEMAPHORE_OPENED) {
        return PostThroughConnection(*semaphore, guard);
    }
    return PostCreatedSemaphore(*semaphore);
}

APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout)
{
    PLATFORM_FAULT_POINT(CALL_DosWaitEventSem);
    std::unique_lock<std::mutex> guard(semaphoreTable.lock);
    EventSemaphore* semaphore = SemaphoreOf(hev);
    if (semaphore == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    if (semaphore->kind == SEMAPHORE_OPENED) {
        return ERROR_NOT_SUPPORTED;
    }
    if (semaphore->posted) {
        return NO_ERROR;
    }
    semaphore->users++;
    int postedEvent = semaphore->postedEvent;
    guard.unlock();
    APIRET rc = WaitUntilReadable(postedEvent, ulTimeout, ulTimeout == SEM_INDEFINITE_WAIT);
    guard.lock();
    semaphore->users--;
    return rc;
}

// A semaphore in use by a wait or a post of another thread is not closed (ERROR_SEM_BUSY), so
// that no descriptor is closed under a call that uses it.
APIRET DosCloseEventSem(HEV hev)
{
    std::unique_lock<std::mutex> guard(semaphoreTable.lock);
    EventSemaphore* semaphore = SemaphoreOf(hev);
    if (semaphore == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    if (semaphore->users != 0) {
        return ERROR_SEM_BUSY;
    }
    APIRET rc = NO_ERROR;
    if (semaphore->kind == SEMAPHORE_CREATED) {
        if (semaphore->listener >= 0) {
            rc = CloseListener(*semaphore, guard);
            if (rc != NO_ERROR) {
                return rc;
            }
        }
        rc = CloseDescriptor(semaphore->postedEvent);
    } else {
        rc = CloseDescriptor(semaphore->connection);
    }
    *semaphore = UnusedSemaphore();
    return rc;
}
