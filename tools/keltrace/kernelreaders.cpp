// The readers' lives: each CPU's ring buffer opened (a CPU without a per_cpu directory is not
// there and is left out), a thread each, and their end: the eventfd that every reader polls is
// written once, and each reads what is left before it ends.
#include "tools/keltrace/kernelreader.h"

#include "tools/keltrace/kernelformats.h"
#include "tools/keltrace/report.h"
#include "tracefile/record.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The stop signals, which the readers leave to the main thread.
sigset_t StopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

void JoinStarted(KernelReaders& readers)
{
    for (size_t i = 0; i < readers.count; i++) {
        KernelReader& reader = readers.readers[i];
        if (reader.started) {
            pthread_join(reader.thread, nullptr);
            reader.started = false;
        }
    }
}

// Opens the ring buffer of `cpu`, if the CPU is there: -1 with errno 0 when it is not.
int OpenRingBuffer(const KernelInstance& instance, int cpu)
{
    std::string directory = instance.directory + "/per_cpu/cpu" + std::to_string(cpu);
    struct stat status;
    if (stat(directory.c_str(), &status) != 0) {
        errno = 0;
        return -1;
    }
    std::string path = directory + "/trace_pipe_raw";
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

int OpenKernelReaders(KernelReaders& readers, const KernelInstance& instance,
                      const KernelFormats& formats, KernelStream& stream)
{
    long configured = sysconf(_SC_NPROCESSORS_CONF);
    size_t cpus = configured > 0 ? static_cast<size_t>(configured) : 1;
    readers.readers.reset(new KernelReader[cpus]);
    readers.count = 0;
    readers.shared = FacilityAttachment{};
    readers.stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (readers.stopFd < 0) {
        return ReportFailure("make the readers' stop descriptor", FACILITY_SYSTEM_ERROR, errno);
    }
    FacilityResult result = AttachTraceBuffer(readers.shared);
    if (result != FACILITY_OK) {
        int rc = ReportBufferFailure("write kernel events", result, readers.shared);
        CloseKernelReaders(readers);
        return rc;
    }
    size_t pageRoom = TRACE_RECORD_HEADER_SIZE + KERNEL_PAGE_FIXED_SIZE + instance.layout.pageSize;
    for (size_t cpu = 0; cpu < cpus; cpu++) {
        int fd = OpenRingBuffer(instance, static_cast<int>(cpu));
        if (fd < 0 && errno == 0) {
            continue;
        }
        if (fd < 0) {
            int error = errno;
            CloseKernelReaders(readers);
            return ReportTracingFailure(strerror(error));
        }
        KernelReader& reader = readers.readers[readers.count];
        reader = KernelReader{};
        reader.cpu = static_cast<int>(cpu);
        reader.index = readers.count;
        reader.fd = fd;
        reader.stopFd = readers.stopFd;
        reader.stream = &stream;
        reader.instance = &instance;
        reader.common = &formats.common;
        readers.count++;
        BorrowTraceBufferAttachment(readers.shared, reader.attachment);
        OpenKernelBatch(reader.batch, reader.attachment.stdaSize, pageRoom);
    }
    // A read mark waits for every reader, so there is one place for each reader there is (a
    // CPU without a ring buffer has none), none for the CPUs left out.
    stream.readUpTo.assign(readers.count, 0);
    return 0;
}

int StartKernelReaders(KernelReaders& readers)
{
    sigset_t stopSignals = StopSignals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
    int error = 0;
    for (size_t i = 0; i < readers.count && error == 0; i++) {
        KernelReader& reader = readers.readers[i];
        error = pthread_create(&reader.thread, nullptr, RunKernelReader, &reader);
        reader.started = error == 0;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error != 0) {
        StopKernelReaders(readers);
        return ReportFailure("start the readers of the ring buffers", FACILITY_SYSTEM_ERROR,
                             error);
    }
    return 0;
}

void StopKernelReaders(KernelReaders& readers)
{
    if (readers.stopFd >= 0) {
        uint64_t one = 1;
        // An eventfd takes a write of 8 bytes unless its count would overflow, which one write
        // cannot make it.
        (void)write(readers.stopFd, &one, sizeof one);
    }
    JoinStarted(readers);
}

bool KernelReadFailed(const KernelReaders& readers, int* error)
{
    for (size_t i = 0; i < readers.count; i++) {
        const KernelReader& reader = readers.readers[i];
        if (__atomic_load_n(&reader.failed, __ATOMIC_ACQUIRE)) {
            *error = reader.readErrno;
            return true;
        }
    }
    return false;
}

void CloseKernelReaders(KernelReaders& readers)
{
    StopKernelReaders(readers);
    for (size_t i = 0; i < readers.count; i++) {
        KernelReader& reader = readers.readers[i];
        if (reader.fd >= 0) {
            // Read only: a failed close loses nothing.
            (void)close(reader.fd);
            reader.fd = -1;
        }
        CloseKernelBatch(reader.batch);
        DetachTraceBuffer(reader.attachment);
    }
    DetachTraceBuffer(readers.shared);
    if (readers.stopFd >= 0) {
        (void)close(readers.stopFd);
        readers.stopFd = -1;
    }
}
