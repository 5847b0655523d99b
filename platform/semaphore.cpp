// The event semaphore calls, and who holds a semaphore's name.
//
// OS/2 promises: a named event semaphore ("\SEM32\...", in any case) is opened and posted by
// its creator's user (or root); a second create of the name fails with ERROR_DUPLICATE_NAME; the
// name goes with its creator; a post of a posted one returns ERROR_ALREADY_POSTED. Linux has no
// named event that goes with its process, also on SIGKILL. So the state stays in the creator: a
// posted flag and an eventfd, readable once posted. The name is an abstract socket, which the
// kernel binds once only and removes with the process; an asker connects for each request, and
// the creator's service thread answers, also after the creator's own wait has ended. Each end
// learns who the other is (SO_PEERCRED): the creator answers its own user and root only, and as
// any process may bind any abstract name, an opener trusts only a listener of its own user or
// root, and a post only the process it opened.
#include "platform/doscalls.h"
#include "platform/internal/errors.h"
#include "platform/internal/faultpoint.h"
#include "platform/internal/semname.h"
#include "platform/internal/threadstart.h"
#include "platform/semholder.h"
#include "platform/signalwake.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr HEV MAX_EVENT_SEMAPHORES = 16;
constexpr int LISTEN_BACKLOG = 16;
constexpr ULONG REPLY_TIME_LIMIT_MS = 5000; // an asker's wait for the creator's answer
constexpr int REQUEST_TIME_LIMIT_MS = 1000; // the service's for a request, sent on connecting
constexpr int ACCEPT_REST_MS = 100; // after an accept failed for want of resources, not to spin
constexpr uint32_t SEMAPHORE_REQUEST_NONE = 0; // no request: a query of the holder sends none

constexpr char SEMAPHORE_ROOT[] = "\\SEM32\\";
constexpr size_t SEMAPHORE_ROOT_LENGTH = sizeof SEMAPHORE_ROOT - 1;
constexpr char SOCKET_NAME_PREFIX[] = "kelvard-sem:";
constexpr size_t SOCKET_NAME_PREFIX_LENGTH = sizeof SOCKET_NAME_PREFIX - 1;
constexpr char FORBIDDEN_CHARACTERS[] = "\"*:<>?|"; // in OS/2 names, besides control characters

// One handle; HEV n is entry n - 1. A descriptor the handle has not is -1.
struct EventSemaphore {
    bool inUse = false;
    bool opened = false;             // opened by name: the state lives in the creator
    bool posted = false;             // created: posted since it was created
    int postedEvent = -1;            // created: eventfd, readable once posted, never drained
    int listener = -1;               // created with a name: the socket that holds the name
    ULONG waiters = 0;               // created: waits on postedEvent outside the lock
    EventSemHolder creator = {};     // its user may open it, as may root; opened: and its pid
    struct sockaddr_un address = {}; // with a name: the name's socket address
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
    if (hev == 0 || hev > MAX_EVENT_SEMAPHORES || !semaphoreTable.semaphores[hev - 1].inUse) {
        return nullptr;
    }
    return &semaphoreTable.semaphores[hev - 1];
}

// Puts `semaphore` in an entry not in use: its handle, or 0 when all are in use. Lock held.
HEV StoreEntry(const EventSemaphore& semaphore)
{
    for (HEV hev = 1; hev <= MAX_EVENT_SEMAPHORES; hev++) {
        if (!semaphoreTable.semaphores[hev - 1].inUse) {
            semaphoreTable.semaphores[hev - 1] = semaphore;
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

// A child of fork, with one thread and no service thread, closes what it inherited and holds
// no name of its parent's. Fork takes the table lock, so that the child finds the table whole.
void DropInheritedSemaphores()
{
    for (EventSemaphore& semaphore : semaphoreTable.semaphores) {
        ReleaseEntry(semaphore);
    }
    CloseDescriptor(semaphoreTable.serviceSet);
    semaphoreTable.serviceSet = -1;
    semaphoreTable.lock.unlock();
}

// The address of `name`, unless it is null, and the fork handlers, registered once outside the
// table lock, which a fork in another thread takes after the handlers' own.
APIRET PrepareEntry(PCSZ name, EventSemaphore& semaphore)
{
    APIRET rc = name == nullptr
                    ? NO_ERROR
                    : SemaphoreAddressOf(name, &semaphore.address, &semaphore.addressLength);
    static const int err =
        pthread_atfork([]() { semaphoreTable.lock.lock(); }, []() { semaphoreTable.lock.unlock(); },
                       DropInheritedSemaphores);
    if (rc == NO_ERROR && err != 0) {
        rc = Os2ErrorFromErrno(err, ERROR_NOT_ENOUGH_MEMORY);
    }
    return rc;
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

// The request on a connection the service took, awaited at most REQUEST_TIME_LIMIT_MS:
// SEMAPHORE_REQUEST_NONE for none, for what is no request, and for a process of another user
// than the creator's and root.
uint32_t AwaitRequest(int connection, uid_t creatorUid)
{
    struct ucred peer = {};
    socklen_t peerLength = sizeof peer;
    struct pollfd sent = {connection, POLLIN, 0};
    uint32_t request = SEMAPHORE_REQUEST_NONE;
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 ||
        (peer.uid != creatorUid && peer.uid != 0) || poll(&sent, 1, REQUEST_TIME_LIMIT_MS) != 1) {
        return SEMAPHORE_REQUEST_NONE;
    }
    // MSG_TRUNC gives a longer message's whole length, so that only one word is a request.
    ssize_t got = recv(connection, &request, sizeof request, MSG_DONTWAIT | MSG_TRUNC);
    bool known = request == SEMAPHORE_REQUEST_OPEN || request == SEMAPHORE_REQUEST_POST;
    return got == static_cast<ssize_t>(sizeof request) && known ? request : SEMAPHORE_REQUEST_NONE;
}

// Takes one connection from the listener, answers its request, if any, and closes it; false
// when the accept failed for want of resources. Lock held, also while the request is awaited:
// an asker sends it on connecting and needs the lock nowhere in between.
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
    if (request != SEMAPHORE_REQUEST_NONE) {
        // An asker that gave up is told nothing.
        (void)send(connection, &reply, sizeof reply, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    CloseDescriptor(connection);
    return true;
}

// Any local process can make the service accept connections as fast as it connects: at the
// default scheduling such a flood competes with the flooder, never with a time-critical thread
// of the creator. Lowering one's own scheduling needs no privilege. The name is for ps -L.
void ServeSemaphores(ULONG serviceSet)
{
    struct sched_param none = {};
    (void)pthread_setname_np(pthread_self(), "semservice");
    // Should either fail, the thread serves as it is.
    (void)sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &none);
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 0);
    for (;;) {
        struct epoll_event ready = {};
        // A failed wait (no memory for it) is tried again.
        if (epoll_wait(static_cast<int>(serviceSet), &ready, 1, -1) != 1) {
            continue;
        }
        std::unique_lock<std::mutex> guard(semaphoreTable.lock);
        if (!AnswerConnection(semaphoreTable.semaphores[ready.data.u32])) {
            guard.unlock();
            (void)poll(nullptr, 0, ACCEPT_REST_MS); // a rest cut short does no harm
        }
    }
}

// Binds the name of the semaphore that becomes handle `hev` and has the service thread, started
// if none runs, answer on it. An epoll set holds no reference to the listener, so that a close
// frees the name at once. The caller releases the entry on failure. Lock held.
APIRET ServeName(EventSemaphore& semaphore, HEV hev)
{
    semaphore.listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (semaphore.listener < 0) {
        return Os2ErrorFromErrno(errno, ERROR_TOO_MANY_OPEN_FILES);
    }
    if (bind(semaphore.listener, reinterpret_cast<const struct sockaddr*>(&semaphore.address),
             semaphore.addressLength) != 0) {
        return errno == EADDRINUSE ? ERROR_DUPLICATE_NAME
                                   : Os2ErrorFromErrno(errno, ERROR_INVALID_NAME);
    }
    if (listen(semaphore.listener, LISTEN_BACKLOG) != 0) {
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
    watched.data.u32 = static_cast<uint32_t>(hev - 1);
    if (epoll_ctl(semaphoreTable.serviceSet, EPOLL_CTL_ADD, semaphore.listener, &watched) != 0) {
        return Os2ErrorFromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
    }
    return NO_ERROR;
}

// Sends one request and waits for its answer, at most REPLY_TIME_LIMIT_MS and no longer than
// until the process is interrupted: the reply, `whenClosed` when the holder closed the
// connection unanswered, ERROR_TIMEOUT, ERROR_INTERRUPT, or the code of a failed call.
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

// Asks the holder of the name one request on a connection of its own (SEMAPHORE_REQUEST_NONE:
// nothing) and fills *holder with the listener as the kernel recorded it. An OPEN goes only to a
// holder of this user or root: another user's socket on the name is not the semaphore, for root
// as for anyone. A POST goes only to the creator that *holder names on entry, never to a later
// holder of the name. A creator that closes the connection unanswered refused, closed or ended.
APIRET AskHolder(const EventSemaphore& semaphore, uint32_t request, EventSemHolder* holder)
{
    int connection = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connection < 0) {
        return Os2ErrorFromErrno(errno, ERROR_TOO_MANY_OPEN_FILES);
    }
    struct ucred listener = {};
    socklen_t listenerLength = sizeof listener;
    APIRET rc = NO_ERROR;
    const struct sockaddr* address = reinterpret_cast<const struct sockaddr*>(&semaphore.address);
    int connected = connect(connection, address, semaphore.addressLength);
    if (connected != 0 && (errno == ECONNREFUSED || errno == ENOENT)) {
        rc = ERROR_SEM_NOT_FOUND;
    } else if (connected != 0) {
        // EAGAIN: the holder has not taken the connections made before and refuses more.
        rc = errno == EAGAIN ? ERROR_TIMEOUT : Os2ErrorFromErrno(errno, ERROR_SEM_NOT_FOUND);
    } else if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &listener, &listenerLength) != 0) {
        rc = Os2ErrorFromErrno(errno, ERROR_ACCESS_DENIED);
    } else if (request == SEMAPHORE_REQUEST_OPEN) {
        bool trusted = listener.uid == geteuid() || listener.uid == 0;
        rc = trusted ? Exchange(connection, request, ERROR_ACCESS_DENIED) : ERROR_ACCESS_DENIED;
    } else if (request == SEMAPHORE_REQUEST_POST) {
        bool opened = listener.uid == holder->uid && listener.pid == holder->pid;
        rc = opened ? Exchange(connection, request, ERROR_SEM_NOT_FOUND) : ERROR_SEM_NOT_FOUND;
    }
    if (rc == NO_ERROR) {
        holder->uid = listener.uid;
        holder->pid = listener.pid;
    }
    CloseDescriptor(connection);
    return rc;
}

} // namespace

APIRET SemaphoreAddressOf(PCSZ name, struct sockaddr_un* address, socklen_t* addressLength)
{
    size_t nameLength = strlen(name);
    if (nameLength <= SEMAPHORE_ROOT_LENGTH ||
        strncasecmp(name, SEMAPHORE_ROOT, SEMAPHORE_ROOT_LENGTH) != 0) {
        return ERROR_INVALID_NAME;
    }
    // The abstract name follows the leading zero byte.
    if (1 + SOCKET_NAME_PREFIX_LENGTH + nameLength > sizeof address->sun_path) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    *address = {};
    address->sun_family = AF_UNIX;
    memcpy(address->sun_path + 1, SOCKET_NAME_PREFIX, SOCKET_NAME_PREFIX_LENGTH);
    char* upperName = address->sun_path + 1 + SOCKET_NAME_PREFIX_LENGTH;
    for (size_t i = 0; i < nameLength; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F || strchr(FORBIDDEN_CHARACTERS, c) != nullptr) {
            return ERROR_INVALID_NAME;
        }
        upperName[i] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    *addressLength = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 +
                                            SOCKET_NAME_PREFIX_LENGTH + nameLength);
    return NO_ERROR;
}

APIRET QueryEventSemHolder(PCSZ pszName, EventSemHolder* holder)
{
    EventSemaphore named = {};
    if (pszName == nullptr || holder == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    APIRET rc = SemaphoreAddressOf(pszName, &named.address, &named.addressLength);
    return rc != NO_ERROR ? rc : AskHolder(named, SEMAPHORE_REQUEST_NONE, holder);
}

APIRET DosCreateEventSem(PCSZ pszName, PHEV phev, ULONG flAttr, BOOL32 fState)
{
    PLATFORM_FAULT_POINT(CALL_DosCreateEventSem);
    EventSemaphore created = {.posted = fState != 0, .creator = {geteuid(), 0}};
    if (phev == nullptr || (flAttr & ~DC_SEM_SHARED) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    // A shared semaphore without a name could only be passed on by its handle: not provided.
    if (pszName == nullptr && flAttr != 0) {
        return ERROR_NOT_SUPPORTED;
    }
    APIRET rc = PrepareEntry(pszName, created);
    if (rc != NO_ERROR) {
        return rc;
    }
    std::lock_guard<std::mutex> guard(semaphoreTable.lock);
    HEV hev = StoreEntry(created);
    if (hev == 0) {
        return ERROR_TOO_MANY_SEMAPHORES;
    }
    EventSemaphore& semaphore = semaphoreTable.semaphores[hev - 1];
    semaphore.postedEvent = eventfd(fState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (semaphore.postedEvent < 0) {
        rc = Os2ErrorFromErrno(errno, ERROR_TOO_MANY_OPEN_FILES);
    } else if (pszName != nullptr) {
        rc = ServeName(semaphore, hev);
    }
    if (rc != NO_ERROR) {
        ReleaseEntry(semaphore);
        return rc;
    }
    *phev = hev;
    return NO_ERROR;
}

// Opening by handle is for shared unnamed semaphores, not provided. An open, and a post through
// its handle, ask without the lock: the creator may be this process, whose service needs it.
APIRET DosOpenEventSem(PCSZ pszName, PHEV phev)
{
    PLATFORM_FAULT_POINT(CALL_DosOpenEventSem);
    EventSemaphore opened = {.opened = true};
    if (phev == nullptr || pszName == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    APIRET rc = PrepareEntry(pszName, opened);
    if (rc != NO_ERROR) {
        return rc;
    }
    rc = AskHolder(opened, SEMAPHORE_REQUEST_OPEN, &opened.creator);
    if (rc != NO_ERROR) {
        return rc;
    }
    std::lock_guard<std::mutex> guard(semaphoreTable.lock);
    *phev = StoreEntry(opened);
    return *phev == 0 ? ERROR_TOO_MANY_SEMAPHORES : NO_ERROR;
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
    return AskHolder(opened, SEMAPHORE_REQUEST_POST, &opened.creator);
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
    semaphore->waiters++;
    int postedEvent = semaphore->postedEvent;
    guard.unlock();
    // A posted semaphore's eventfd is readable: the wait returns at once.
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
