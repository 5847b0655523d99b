// DosCreateEventSem, DosOpenEventSem, DosPostEventSem, DosWaitEventSem and DosCloseEventSem.
//
// OS/2 promises: a named event semaphore ("\SEM32\...") is opened and posted by processes of
// its creator's user (or root); a second create of the name fails with ERROR_DUPLICATE_NAME;
// the name goes with its creator; a post of a posted semaphore returns ERROR_ALREADY_POSTED.
// Linux has no named event object that goes with its process, also on SIGKILL. So the state
// stays in the creator: a posted flag and an eventfd, readable once posted (nothing resets a
// semaphore), that a wait polls with the interrupt descriptor (signalwake.h). The name is an
// abstract socket the creator binds (semname.h): the kernel binds it once only and removes it
// with the process. Another process connects for each request; the creator's service thread
// takes one connection at a time, refuses another user's by closing it (SO_PEERCRED), and
// answers OPEN with NO_ERROR and POST with the post's code, also after the creator's own wait
// has ended. Any process may bind any abstract name, so an opener trusts only a listener of
// its own user or root, and a post only the process it opened (semholder.h); each waits for
// its answer at most REPLY_TIME_LIMIT_MS, so that a stopped or wedged creator cannot hold it.
// The service waits in an epoll set, which holds no reference to the listeners: a close frees
// the name at once. A semaphore without a name is private to the process. A child started by
// fork closes every semaphore it inherited at once, so that it holds no name of its parent's.
#include "platform/doscalls.h"
#include "platform/internal/errors.h"
#include "platform/internal/faultpoint.h"
#include "platform/semholder.h"
#include "platform/internal/semname.h"
#include "platform/signalwake.h"
#include "platform/internal/threadstart.h"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int MAX_EVENT_SEMAPHORES = 16;
constexpr int LISTEN_BACKLOG = 16;
constexpr ULONG REPLY_TIME_LIMIT_MS = 5000; // an asker's wait for the creator's answer
constexpr int REQUEST_TIME_LIMIT_MS = 1000; // the service's for a request, sent on connecting
constexpr int ACCEPT_REST_MS = 100; // after an accept failed for want of resources, not to spin

// One handle; HEV n is entry n - 1. A descriptor the handle has not is -1.
struct EventSemaphore {
    bool inUse = false;
    bool opened = false;             // opened by name: the state lives in the creator
    bool posted = false;             // created: posted since it was created
    int postedEvent = -1;            // created: eventfd, readable once posted, never drained
    int listener = -1;               // created with a name: the socket that holds the name
    ULONG waiters = 0;               // created: waits on postedEvent outside the lock
    EventSemHolder creator = {};     // its user may open it, as may root; opened: and its pid
    struct sockaddr_un address = {}; // opened: where the creator listens
    socklen_t addressLength = 0;
};

struct SemaphoreTable {
    std::mutex lock;
    EventSemaphore semaphores[MAX_EVENT_SEMAPHORES];
    int serviceSet = -1; // the service thread's epoll set; -1 while none runs in this process
};

SemaphoreTable semaphoreTable;

// The entry of a handle in use; null for any other value. Lock held.
EventSemaphore* SemaphoreOf(HEV hev)
{
    if (hev == 0 || hev > static_cast<HEV>(MAX_EVENT_SEMAPHORES) ||
        !semaphoreTable.semaphores[hev - 1].inUse) {
        return nullptr;
    }
    return &semaphoreTable.semaphores[hev - 1];
}

// Takes a free entry: its handle, or 0 when all are in use. Lock held.
HEV TakeEntry()
{
    for (HEV hev = 1; hev <= static_cast<HEV>(MAX_EVENT_SEMAPHORES); hev++) {
        if (!semaphoreTable.semaphores[hev - 1].inUse) {
            semaphoreTable.semaphores[hev - 1].inUse = true;
            return hev;
        }
    }
    return 0;
}

// A close error is reported; the descriptor is gone in any case and is never closed again.
APIRET CloseDescriptor(int fd)
{
    return fd >= 0 && close(fd) != 0 ? Os2ErrorFromErrno(errno, ERROR_INVALID_HANDLE) : NO_ERROR;
}

// Closes an entry's descriptors, the name's first, and frees it: the first close error.
APIRET ReleaseEntry(EventSemaphore& semaphore)
{
    APIRET rc = CloseDescriptor(semaphore.listener);
    APIRET eventRc = CloseDescriptor(semaphore.postedEvent);
    semaphore = EventSemaphore{};
    return rc != NO_ERROR ? rc : eventRc;
}

APIRET PostCreatedSemaphore(EventSemaphore& semaphore)
{
    uint64_t one = 1;
    if (semaphore.posted) {
        return ERROR_ALREADY_POSTED;
    }
    if (write(semaphore.postedEvent, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
        return Os2ErrorFromErrno(errno, ERROR_INVALID_HANDLE);
    }
    semaphore.posted = true;
    return NO_ERROR;
}

// The fork handlers hold the lock across the fork, so that the child finds the table whole;
// the child, which has one thread and no service thread, closes what it inherited.
void DropInheritedSemaphores()
{
    for (EventSemaphore& semaphore : semaphoreTable.semaphores) {
        ReleaseEntry(semaphore);
    }
    CloseDescriptor(semaphoreTable.serviceSet);
    semaphoreTable.serviceSet = -1;
    semaphoreTable.lock.unlock();
}

// Registered once, outside the table lock, which fork takes after its own.
pthread_once_t forkHandlersOnce = PTHREAD_ONCE_INIT;
int forkHandlersError; // what pthread_atfork returned

void RegisterForkHandlers()
{
    forkHandlersError =
        pthread_atfork([]() { semaphoreTable.lock.lock(); }, []() { semaphoreTable.lock.unlock(); },
                       DropInheritedSemaphores);
}

APIRET SetForkHandlers()
{
    int err = pthread_once(&forkHandlersOnce, RegisterForkHandlers);
    err = err != 0 ? err : forkHandlersError;
    return err == 0 ? NO_ERROR : Os2ErrorFromErrno(err, ERROR_NOT_ENOUGH_MEMORY);
}

// The request on a connection the service took, awaited at most REQUEST_TIME_LIMIT_MS; 0 for
// none, and for a process of another user than the creator's and root.
uint32_t AwaitRequest(int connection, uid_t creatorUid)
{
    struct ucred peer = {};
    socklen_t peerLength = sizeof peer;
    struct pollfd sent = {connection, POLLIN, 0};
    uint32_t request = 0;
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 ||
        (peer.uid != creatorUid && peer.uid != 0) || poll(&sent, 1, REQUEST_TIME_LIMIT_MS) != 1) {
        return 0;
    }
    // MSG_TRUNC gives a longer message's whole length, so that only one word is a request.
    ssize_t got = recv(connection, &request, sizeof request, MSG_DONTWAIT | MSG_TRUNC);
    return got == static_cast<ssize_t>(sizeof request) ? request : 0;
}

// Takes one connection from the semaphore's listener, answers its request (an unknown one,
// or none, gets no answer) and closes it. The lock stays held while the request is awaited:
// an asker sends it on connecting, and none of them needs the lock in between. False when the
// accept failed for want of resources. Lock held.
bool AnswerConnection(EventSemaphore& semaphore)
{
    int connection =
        semaphore.listener < 0 ? -1 : accept4(semaphore.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
        // A listener closed since the wait, nothing pending, or an asker that gave up.
        return semaphore.listener < 0 || errno == EAGAIN || errno == ECONNABORTED || errno == EINTR;
    }
    uint32_t request = AwaitRequest(connection, semaphore.creator.uid);
    uint32_t reply = request == SEMAPHORE_REQUEST_POST ? PostCreatedSemaphore(semaphore) : NO_ERROR;
    bool known = request == SEMAPHORE_REQUEST_OPEN || request == SEMAPHORE_REQUEST_POST;
    if (known && send(connection, &reply, sizeof reply, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        // The asker gave up: there is nobody to tell.
    }
    CloseDescriptor(connection);
    return true;
}

// Answering is no time-critical work, while any local process can make the service accept
// and refuse connections as fast as it connects: at the default scheduling such a flood
// competes with other processes as the flooder itself does, never with a time-critical thread
// of the creator. Lowering one's own scheduling needs no privilege; should it fail, the thread
// serves as it is. The name tells the thread apart (ps -L, /proc).
void ServeSemaphores(ULONG serviceSet)
{
    if (pthread_setname_np(pthread_self(), "semservice") != 0) {
        // Only a name for people looking at the process.
    }
    struct sched_param none = {};
    if (sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &none) != 0 ||
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 0) != 0) {
        // The thread serves as it is.
    }
    for (;;) {
        struct epoll_event ready = {};
        // A failed wait (no memory for it) is tried again.
        if (epoll_wait(static_cast<int>(serviceSet), &ready, 1, -1) != 1) {
            continue;
        }
        std::unique_lock<std::mutex> guard(semaphoreTable.lock);
        if (!AnswerConnection(semaphoreTable.semaphores[ready.data.u32])) {
            guard.unlock();
            if (poll(nullptr, 0, ACCEPT_REST_MS) < 0) {
                // A rest cut short does no harm.
            }
        }
    }
}

// Binds the name for entry `index` and has the service thread answer on it, starting the
// thread if none runs in this process. The caller releases the entry on failure. Lock held.
APIRET ServeName(int index, const struct sockaddr_un& address, socklen_t addressLength)
{
    int& listener = semaphoreTable.semaphores[index].listener;
    listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        return Os2ErrorFromErrno(errno, ERROR_TOO_MANY_OPEN_FILES);
    }
    if (bind(listener, reinterpret_cast<const struct sockaddr*>(&address), addressLength) != 0) {
        return errno == EADDRINUSE ? ERROR_DUPLICATE_NAME
                                   : Os2ErrorFromErrno(errno, ERROR_INVALID_NAME);
    }
    if (listen(listener, LISTEN_BACKLOG) != 0) {
        return Os2ErrorFromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
    }
    if (semaphoreTable.serviceSet < 0) {
        int serviceSet = epoll_create1(EPOLL_CLOEXEC);
        if (serviceSet < 0) {
            return Os2ErrorFromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
        }
        int err = StartThread(ServeSemaphores, static_cast<ULONG>(serviceSet), 0, 0);
        if (err != 0) {
            CloseDescriptor(serviceSet);
            return Os2ErrorFromErrno(err, ERROR_MAX_THRDS_REACHED);
        }
        semaphoreTable.serviceSet = serviceSet;
    }
    struct epoll_event watched = {};
    watched.events = EPOLLIN;
    watched.data.u32 = static_cast<uint32_t>(index);
    if (epoll_ctl(semaphoreTable.serviceSet, EPOLL_CTL_ADD, listener, &watched) != 0) {
        return Os2ErrorFromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
    }
    return NO_ERROR;
}

// Sends one request and waits for its answer, at most REPLY_TIME_LIMIT_MS and, like every
// wait of the layer, no longer than until the process is interrupted: the creator's reply,
// `whenClosed` when it closed the connection unanswered, ERROR_TIMEOUT, ERROR_INTERRUPT, or
// the code of a failed call.
APIRET Exchange(int connection, uint32_t request, APIRET whenClosed)
{
    if (send(connection, &request, sizeof request, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof request)) {
        return errno == EPIPE || errno == ECONNRESET
                   ? whenClosed
                   : Os2ErrorFromErrno(errno, ERROR_INVALID_HANDLE);
    }
    APIRET rc = WaitUntilReadable(connection, REPLY_TIME_LIMIT_MS, false);
    if (rc != NO_ERROR) {
        return rc;
    }
    uint32_t reply = 0;
    ssize_t got = recv(connection, &reply, sizeof reply, MSG_DONTWAIT | MSG_TRUNC);
    if (got == static_cast<ssize_t>(sizeof reply)) {
        return reply;
    }
    return got < 0 && errno != ECONNRESET ? Os2ErrorFromErrno(errno, ERROR_INVALID_HANDLE)
                                          : whenClosed;
}

// Asks the holder of the semaphore's name one request over a connection of its own. An OPEN
// is asked only of a holder of this user or root, and fills *creator with it: a socket that
// another user bound on the name is not the semaphore, for root as for anyone. A POST is asked
// only of *creator: a process that holds the name since is not the semaphore opened. A creator
// that closes the connection unanswered refused this user, closed the semaphore or ended.
APIRET AskCreator(const EventSemaphore& semaphore, uint32_t request, EventSemHolder* creator)
{
    EventSemHolder holder = {};
    APIRET rc = NO_ERROR;
    int connection = ConnectToHolder(semaphore.address, semaphore.addressLength, &holder, &rc);
    if (connection < 0) {
        return rc;
    }
    bool opening = request == SEMAPHORE_REQUEST_OPEN;
    bool trusted = opening ? holder.uid == geteuid() || holder.uid == 0
                           : holder.uid == creator->uid && holder.pid == creator->pid;
    APIRET refused = opening ? ERROR_ACCESS_DENIED : ERROR_SEM_NOT_FOUND;
    rc = trusted ? Exchange(connection, request, refused) : refused;
    CloseDescriptor(connection);
    *creator = holder;
    return rc;
}

} // namespace

APIRET DosCreateEventSem(PCSZ pszName, PHEV phev, ULONG flAttr, BOOL32 fState)
{
    PLATFORM_FAULT_POINT(CALL_DosCreateEventSem);
    struct sockaddr_un address = {};
    socklen_t addressLength = 0;
    if (phev == nullptr || (flAttr & ~DC_SEM_SHARED) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    // A shared semaphore without a name could only be passed on by its handle: not provided.
    if (pszName == nullptr && flAttr != 0) {
        return ERROR_NOT_SUPPORTED;
    }
    APIRET rc =
        pszName == nullptr ? NO_ERROR : SemaphoreAddressOf(pszName, &address, &addressLength);
    if (rc != NO_ERROR) {
        return rc;
    }
    rc = SetForkHandlers();
    if (rc != NO_ERROR) {
        return rc;
    }
    std::lock_guard<std::mutex> guard(semaphoreTable.lock);
    HEV hev = TakeEntry();
    if (hev == 0) {
        return ERROR_TOO_MANY_SEMAPHORES;
    }
    EventSemaphore& semaphore = semaphoreTable.semaphores[hev - 1];
    semaphore.posted = fState != 0;
    semaphore.creator.uid = geteuid();
    semaphore.postedEvent = eventfd(fState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (semaphore.postedEvent < 0) {
        rc = Os2ErrorFromErrno(errno, ERROR_TOO_MANY_OPEN_FILES);
    } else if (pszName != nullptr) {
        rc = ServeName(static_cast<int>(hev - 1), address, addressLength);
    }
    if (rc != NO_ERROR) {
        ReleaseEntry(semaphore);
        return rc;
    }
    *phev = hev;
    return NO_ERROR;
}

// Opening by handle (a null name) is for shared unnamed semaphores, which are not provided.
// An open, and a post through its handle, ask the creator without the lock: the creator may be
// this process, whose service thread needs it.
APIRET DosOpenEventSem(PCSZ pszName, PHEV phev)
{
    PLATFORM_FAULT_POINT(CALL_DosOpenEventSem);
    EventSemaphore opened = {};
    if (phev == nullptr || pszName == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    APIRET rc = SemaphoreAddressOf(pszName, &opened.address, &opened.addressLength);
    if (rc != NO_ERROR) {
        return rc;
    }
    rc = SetForkHandlers();
    if (rc != NO_ERROR) {
        return rc;
    }
    rc = AskCreator(opened, SEMAPHORE_REQUEST_OPEN, &opened.creator);
    if (rc != NO_ERROR) {
        return rc;
    }
    std::lock_guard<std::mutex> guard(semaphoreTable.lock);
    *phev = TakeEntry();
    if (*phev == 0) {
        return ERROR_TOO_MANY_SEMAPHORES;
    }
    opened.inUse = true;
    opened.opened = true;
    semaphoreTable.semaphores[*phev - 1] = opened;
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
    if (!semaphore->opened) {
        return PostCreatedSemaphore(*semaphore);
    }
    EventSemaphore opened = *semaphore;
    guard.unlock();
    return AskCreator(opened, SEMAPHORE_REQUEST_POST, &opened.creator);
}

// Only the creator waits: the state of an opened semaphore is in the creator's process.
APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout)
{
    PLATFORM_FAULT_POINT(CALL_DosWaitEventSem);
    std::unique_lock<std::mutex> guard(semaphoreTable.lock);
    EventSemaphore* semaphore = SemaphoreOf(hev);
    if (semaphore == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    if (semaphore->opened) {
        return ERROR_NOT_SUPPORTED;
    }
    if (semaphore->posted) {
        return NO_ERROR;
    }
    semaphore->waiters++;
    int postedEvent = semaphore->postedEvent;
    guard.unlock();
    APIRET rc = WaitUntilReadable(postedEvent, ulTimeout, ulTimeout == SEM_INDEFINITE_WAIT);
    guard.lock();
    semaphore->waiters--;
    return rc;
}

// A semaphore that another thread waits on is not closed (ERROR_SEM_BUSY), so that no
// descriptor is closed under the wait.
APIRET DosCloseEventSem(HEV hev)
{
    std::lock_guard<std::mutex> guard(semaphoreTable.lock);
    EventSemaphore* semaphore = SemaphoreOf(hev);
    if (semaphore == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    if (semaphore->waiters != 0) {
        return ERROR_SEM_BUSY;
    }
    return ReleaseEntry(*semaphore);
}
