// The service thread that answers other processes for the named semaphores created here.
//
// OS/2 promises: a process that opens a semaphore by name may post it, and only the creator's
// user (or root) may open it. Linux has no such shared object that goes with its creator. So
// the creator's socket (semname.h) is served by one thread per process: it polls the
// listeners and the accepted connections; on accept it checks the connecting process's user
// (SO_PEERCRED) and closes the connection at once for any other user; it answers OPEN with
// NO_ERROR and applies a POST here, answering with its code. It is the only thread that
// closes listeners and accepted connections, so no descriptor it polls is closed under it;
// DosCloseEventSem marks a listener closing, wakes it and waits. It blocks the interrupt
// signals like every thread DosCreateThread starts, has no OS/2 thread number, and runs at the
// default scheduling whatever its creator's.
#include "platform/errors.h"
#include "platform/os2error.h"
#include "platform/semtable.h"
#include "platform/threadstart.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What one entry of the service thread's poll set stands for.
enum WatchedKind { WATCHED_WAKE, WATCHED_LISTENER, WATCHED_CONNECTION };

struct Watched {
    WatchedKind kind;
    int index; // semaphore index of a listener, connection index of a connection
};

constexpr int MAX_WATCHED = 1 + MAX_EVENT_SEMAPHORES + MAX_SEMAPHORE_CONNECTIONS;

// How long the listeners rest after an accept failed for want of descriptors or memory, so that
// the thread does not spin on a connection it cannot take.
constexpr int ACCEPT_REST_MS = 100;

// The service can report nothing: a descriptor that fails to close is gone all the same.
void CloseServiceDescriptor(int fd)
{
    if (close(fd) != 0) {
        return;
    }
}

void DropConnection(ServiceConnection& connection)
{
    CloseServiceDescriptor(connection.fd);
    connection = ServiceConnection{false, -1, -1};
}

// Closes the listeners of semaphores being closed, and the connections accepted for them.
void CloseClosingListeners()
{
    bool closedAny = false;
    for (int index = 0; index < MAX_EVENT_SEMAPHORES; index++) {
        EventSemaphore& semaphore = semaphoreTable.semaphores[index];
        if (semaphore.kind != SEMAPHORE_CREATED || !semaphore.closing || semaphore.listener < 0) {
            continue;
        }
        CloseServiceDescriptor(semaphore.listener);
        semaphore.listener = -1;
        for (ServiceConnection& connection : semaphoreTable.connections) {
            if (connection.inUse && connection.semaphore == index) {
                DropConnection(connection);
            }
        }
        closedAny = true;
    }
    if (closedAny) {
        semaphoreTable.listenerClosed.notify_all();
    }
}

int BuildPollSet(struct pollfd* watched, Watched* what, bool withListeners)
{
    int count = 0;
    watched[count] = {semaphoreTable.serviceWake, POLLIN, 0};
    what[count++] = {WATCHED_WAKE, 0};
    for (int index = 0; withListeners && index < MAX_EVENT_SEMAPHORES; index++) {
        const EventSemaphore& semaphore = semaphoreTable.semaphores[index];
        if (semaphore.kind == SEMAPHORE_CREATED && semaphore.listener >= 0 && !semaphore.closing) {
            watched[count] = {semaphore.listener, POLLIN, 0};
            what[count++] = {WATCHED_LISTENER, index};
        }
    }
    for (int index = 0; index < MAX_SEMAPHORE_CONNECTIONS; index++) {
        const ServiceConnection& connection = semaphoreTable.connections[index];
        if (connection.inUse) {
            watched[count] = {connection.fd, POLLIN, 0};
            what[count++] = {WATCHED_CONNECTION, index};
        }
    }
    return count;
}

// Takes one pending connection of a listener, if its process may open the semaphore. A process
// of another user is refused by closing at once, which the opener reads as ERROR_ACCESS_DENIED.
void AcceptConnection(int semaphoreIndex, bool* restListeners)
{
    EventSemaphore& semaphore = semaphoreTable.semaphores[semaphoreIndex];
    int fd = accept4(semaphore.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        // Nothing pending after all, or the connecting process gave up: nothing to do.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) {
            *restListeners = true;
        }
        return;
    }
    struct ucred peer = {};
    socklen_t peerLength = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 ||
        (peer.uid != semaphore.creatorUid && peer.uid != 0)) {
        CloseServiceDescriptor(fd);
        return;
    }
    for (ServiceConnection& connection : semaphoreTable.connections) {
        if (!connection.inUse) {
            connection = ServiceConnection{true, fd, semaphoreIndex};
            return;
        }
    }
    // As many openers as can be served: they are told so, which a refusal could not say.
    uint32_t reply = ERROR_TOO_MANY_OPENS;
    if (send(fd, &reply, sizeof reply, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        // The opener sees the connection closed instead.
    }
    CloseServiceDescriptor(fd);
}

// Answers one request. A connection that ends, fails, or carries something else than a
// request is dropped.
void AnswerRequest(ServiceConnection& connection)
{
    uint32_t request = 0;
    ssize_t got = recv(connection.fd, &request, sizeof request, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    if (got != static_cast<ssize_t>(sizeof request)) {
        DropConnection(connection);
        return;
    }
    uint32_t reply = NO_ERROR;
    if (request == SEMAPHORE_REQUEST_POST) {
        reply = PostCreatedSemaphore(semaphoreTable.semaphores[connection.semaphore]);
    } else if (request != SEMAPHORE_REQUEST_OPEN) {
        DropConnection(connection);
        return;
    }
    if (send(connection.fd, &reply, sizeof reply, MSG_DONTWAIT | MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof reply)) {
        DropConnection(connection);
    }
}

void TakeServiceWake()
{
    uint64_t count = 0;
    // Nonblocking: when another wake took it first, there is nothing to read.
    if (read(semaphoreTable.serviceWake, &count, sizeof count) < 0) {
        return;
    }
}

// Answering opens and posts is no time-critical work, while any local process can make the
// service accept and refuse connections as fast as it connects: at the default scheduling such
// a flood competes with other processes as the flooder itself does, never with a time-critical
// thread of the creator. Lowering one's own scheduling needs no privilege; should it fail, the
// thread serves as it is. The name lets the thread be told apart (ps -L, /proc).
void TakeServiceScheduling()
{
    if (pthread_setname_np(pthread_self(), SEMAPHORE_SERVICE_THREAD_NAME) != 0) {
        // Only a name for people looking at the process.
    }
    struct sched_param none = {};
    if (sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &none) != 0) {
        return;
    }
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 0) != 0) {
        return;
    }
}

void ServeSemaphores(ULONG)
{
    TakeServiceScheduling();
    struct pollfd watched[MAX_WATCHED];
    Watched what[MAX_WATCHED];
    bool restListeners = false;
    for (;;) {
        int count = 0;
        {
            std::lock_guard<std::mutex> guard(semaphoreTable.lock);
            CloseClosingListeners();
            count = BuildPollSet(watched, what, !restListeners);
        }
        int ready = poll(watched, static_cast<nfds_t>(count), restListeners ? ACCEPT_REST_MS : -1);
        restListeners = false;
        // A failed poll (no memory for it) is tried again, like the end of a rest.
        if (ready <= 0) {
            continue;
        }
        std::lock_guard<std::mutex> guard(semaphoreTable.lock);
        for (int i = 0; i < count; i++) {
            if (watched[i].revents == 0) {
                continue;
            }
            switch (what[i].kind) {
            case WATCHED_WAKE:
                TakeServiceWake();
                break;
            case WATCHED_LISTENER:
                AcceptConnection(what[i].index, &restListeners);
                break;
            case WATCHED_CONNECTION:
                // Dropped and taken again by an accept of this round: a read finds nothing.
                if (semaphoreTable.connections[what[i].index].inUse) {
                    AnswerRequest(semaphoreTable.connections[what[i].index]);
                }
                break;
            }
        }
    }
}

} // namespace

APIRET StartSemaphoreService()
{
    if (semaphoreTable.servicePid == getpid()) {
        return NO_ERROR;
    }
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        return Os2ErrorFromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
    }
    semaphoreTable.serviceWake = wake;
    int err = StartThread(ServeSemaphores, 0, 0, 0);
    if (err != 0) {
        semaphoreTable.serviceWake = -1;
        CloseServiceDescriptor(wake);
        return Os2ErrorFromErrno(err, ERROR_MAX_THRDS_REACHED);
    }
    semaphoreTable.servicePid = getpid();
    return NO_ERROR;
}

APIRET WakeSemaphoreService()
{
    uint64_t one = 1;
    if (write(semaphoreTable.serviceWake, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
        return Os2ErrorFromErrno(errno, ERROR_INVALID_HANDLE);
    }
    return NO_ERROR;
}
