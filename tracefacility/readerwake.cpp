// A datagram socket bound in Linux's abstract namespace is the synchronous reader's
// registration: only one socket can hold a name, and the name goes when the last descriptor of
// that socket is closed, which the kernel does when the process ends, however it ends. The
// same socket is how writers in any process wake the reader without it polling: a datagram
// makes it readable, and it waits in ppoll together with the descriptor that a stop makes
// readable.
#include "tracefacility/readerwake.h"

#include "tracefacility/facilityerrors.h"
#include "tracefacility/synchronousreader.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Senders that flood the socket cannot keep the reader draining for ever.
constexpr int MAX_WAKES_DRAINED = 64;

socklen_t ReaderAddress(struct sockaddr_un& address)
{
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, SYNCHRONOUS_READER_NAME, SYNCHRONOUS_READER_NAME_LENGTH);
    return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) +
                                  SYNCHRONOUS_READER_NAME_LENGTH);
}

// Reads the wakes that have arrived; their content means nothing.
void DrainWakes(int socket)
{
    char wake[16];
    for (int k = 0; k < MAX_WAKES_DRAINED; k++) {
        if (recv(socket, wake, sizeof wake, MSG_DONTWAIT) < 0) {
            return; // EAGAIN: none left; any other error shows again at the next poll
        }
    }
}

} // namespace

FacilityResult BindReaderName(int* socketOut, int* errnoOut)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return FacilityResultFromErrno(errno, errnoOut);
    }
    struct sockaddr_un address;
    socklen_t length = ReaderAddress(address);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), length) != 0) {
        int error = errno;
        (void)close(fd); // the bind failure is the one reported
        if (error == EADDRINUSE) {
            return FACILITY_READER_BUSY;
        }
        return FacilityResultFromErrno(error, errnoOut);
    }
    *socketOut = fd;
    return FACILITY_OK;
}

void WakeSynchronousReader()
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return; // the reader finds the block when its flush period ends or the next wake comes
    }
    struct sockaddr_un address;
    socklen_t length = ReaderAddress(address);
    static const char wake = 'W';
    if (sendto(fd, &wake, sizeof wake, MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<struct sockaddr*>(&address), length) < 0) {
        // ECONNREFUSED: no reader; EAGAIN: its socket is full and so readable already.
    }
    if (close(fd) != 0) {
        // Nothing was written through it that a close could lose.
    }
}

ReaderWake WaitForReaderWake(int socket, int wakeDescriptor, bool indefinite,
                             uint64_t timeoutNs, int* errnoOut)
{
    struct pollfd watched[2] = {};
    watched[0].fd = socket;
    watched[0].events = POLLIN;
    watched[1].fd = wakeDescriptor; // poll skips a negative descriptor
    watched[1].events = POLLIN;
    struct timespec timeout;
    timeout.tv_sec = static_cast<time_t>(timeoutNs / 1000000000u);
    timeout.tv_nsec = static_cast<long>(timeoutNs % 1000000000u);
    // ppoll is never restarted after a signal handler ran, whatever SA_RESTART says.
    int ready = ppoll(watched, 2, indefinite ? nullptr : &timeout, nullptr);
    if (ready < 0) {
        if (errno == EINTR) {
            return READER_INTERRUPTED;
        }
        *errnoOut = errno;
        return READER_WAIT_FAILED;
    }
    if (((watched[0].revents | watched[1].revents) & POLLNVAL) != 0) {
        *errnoOut = EBADF;
        return READER_WAIT_FAILED;
    }
    if (watched[1].revents != 0) {
        return READER_INTERRUPTED;
    }
    if (watched[0].revents != 0) {
        DrainWakes(socket);
        return READER_WOKEN;
    }
    return READER_TIMED_OUT;
}
