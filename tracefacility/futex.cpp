#include "tracefacility/internal/futex.h"

#include <cerrno>
#include <ctime>
#include <linux/futex.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

FutexWait WaitOnWord(uint32_t* word, uint32_t expected, uint64_t timeoutNs, int* errnoOut)
{
    struct timespec timeout;
    timeout.tv_sec = static_cast<time_t>(timeoutNs / 1000000000u);
    timeout.tv_nsec = static_cast<long>(timeoutNs % 1000000000u);
    // FUTEX_WAIT measures the time relative to the call, on CLOCK_MONOTONIC.
    long rc = syscall(SYS_futex, word, FUTEX_WAIT, expected, &timeout, nullptr, 0);
    if (rc == 0) {
        return FUTEX_WOKEN;
    }
    switch (errno) {
    case EAGAIN:
        return FUTEX_WOKEN;
    case ETIMEDOUT:
        return FUTEX_TIMED_OUT;
    case EINTR:
        return FUTEX_INTERRUPTED;
    default:
        *errnoOut = errno;
        return FUTEX_FAILED;
    }
}

void WakeWord(uint32_t* word, int waiters)
{
    if (syscall(SYS_futex, word, FUTEX_WAKE, waiters, nullptr, nullptr, 0) < 0) {
        // Fails only for an address that is not mapped, which the callers' words never are.
    }
}

bool IsDescriptorReadable(int fd)
{
    struct pollfd watched = {};
    watched.fd = fd;
    watched.events = POLLIN;
    return poll(&watched, 1, 0) > 0 && (watched.revents & POLLIN) != 0;
}
