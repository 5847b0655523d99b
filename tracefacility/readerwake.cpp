// A datagram socket bound in Linux's abstract namespace is the synchronous reader's name: only
// one socket can hold a name, and the name goes when the last descriptor of that socket is
// closed, which the kernel does when the process ends, however it ends. Anyone may send to such
// a name, so the socket is never read or polled, and it refuses datagrams (its receiving side
// is shut down): a flood of them costs the reader nothing.
//
// Writers wake the reader through a futex word in the buffer's ring (layout.h), which only
// processes that can map the buffer can reach: they bump it and wake it, and the reader waits
// while it still holds the value it saw under the lock, so no wake between the two is lost. A
// stop request reaches the reader as a signal, which ends the wait, and through the wake
// descriptor, which it looks at before each wait. A signal that lands between that look and the
// wait is caught by the wait's upper bound: the reader never waits longer than
// READER_WAIT_LIMIT_NS at a time, so a stop is seen within it, and an idle reader wakes that
// seldom.
#include "tracefacility/internal/readerwake.h"

#include "tracefacility/internal/facilityerrors.h"
#include "tracefacility/internal/futex.h"
#include "tracefacility/internal/layout.h"
#include "tracefacility/synchronousreader.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr uint64_t READER_WAIT_LIMIT_NS = 1000000000;

socklen_t ReaderAddress(struct sockaddr_un& address)
{
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, SYNCHRONOUS_READER_NAME, SYNCHRONOUS_READER_NAME_LENGTH);
    return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) +
                                  SYNCHRONOUS_READER_NAME_LENGTH);
}

uint32_t* WakeWordOf(const FacilityAttachment& attachment)
{
    return &TraceBufferRing(attachment)->readerWake;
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
    // Senders get EPIPE instead of filling a queue that no one reads.
    if (shutdown(fd, SHUT_RD) != 0) {
        int error = errno;
        (void)close(fd); // the shutdown failure is the one reported
        return FacilityResultFromErrno(error, errnoOut);
    }
    *socketOut = fd;
    return FACILITY_OK;
}

uint32_t ReaderWakeCount(const FacilityAttachment& attachment)
{
    return __atomic_load_n(WakeWordOf(attachment), __ATOMIC_ACQUIRE);
}

bool TakeReaderWake(FacilityAttachment& attachment, uint32_t done, uint32_t completeBlocks)
{
    uint32_t* word = &TraceBufferRing(attachment)->readerWaiting;
    uint32_t waiting = __atomic_load_n(word, __ATOMIC_RELAXED);
    bool wake;
    switch (waiting & READER_WAITING_MODE_MASK) {
    case READER_NOT_WAITING:
        return false;
    case READER_WAITING_FOR_RECORD:
        wake = true;
        break;
    case READER_WAITING_FOR_BLOCKS:
        wake = (done & BLOCK_WRITE_SEALED) != 0 && completeBlocks >= (waiting >> 16);
        break;
    default:
        wake = done != 0;
        break;
    }
    if (wake) {
        __atomic_store_n(word, READER_NOT_WAITING, __ATOMIC_RELAXED);
    }
    return wake;
}

void MarkReaderAwake(FacilityAttachment& attachment)
{
    __atomic_store_n(&TraceBufferRing(attachment)->readerWaiting, READER_NOT_WAITING,
                     __ATOMIC_RELAXED);
}

void WakeSynchronousReader(FacilityAttachment& attachment, bool everyone)
{
    uint32_t* word = WakeWordOf(attachment);
    __atomic_add_fetch(word, 1, __ATOMIC_RELEASE);
    WakeWord(word, everyone ? INT_MAX : 1);
}

ReaderWake WaitForReaderWake(FacilityAttachment& attachment, uint32_t seen, int wakeDescriptor,
                             bool indefinite, uint64_t timeoutNs, int* errnoOut)
{
    if (wakeDescriptor >= 0 && IsDescriptorReadable(wakeDescriptor)) {
        return READER_INTERRUPTED;
    }
    bool limited = indefinite || timeoutNs > READER_WAIT_LIMIT_NS;
    switch (WaitOnWord(WakeWordOf(attachment), seen, limited ? READER_WAIT_LIMIT_NS : timeoutNs,
                       errnoOut)) {
    case FUTEX_WOKEN:
        return READER_WOKEN;
    case FUTEX_TIMED_OUT:
        // At the limit the reader only looks again; its own time-out is worked out anew.
        return READER_TIMED_OUT;
    case FUTEX_INTERRUPTED:
        return READER_INTERRUPTED;
    case FUTEX_FAILED:
        break;
    }
    return READER_WAIT_FAILED;
}
