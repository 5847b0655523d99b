// One CPU's reader, scheduled real-time. It waits in poll(2) on its ring buffer, which the kernel makes readable once
// the buffer is filled to the instance's watermark, and on the readers' stop descriptor, for at
// most the quiet spell. Then it reads pages without blocking until the kernel has none (or
// until as many as the ring buffer holds were read, so that a ring buffer filled as fast as it
// is read still lets the reader write and look at the stop), each straight into the batch
// behind its record header, walks it and completes the record. What it read is written before
// it says how far it read, so that a read mark never comes before a page it covers.
#include "tools/keltrace/kernelreader.h"

#include "tracefacility/clock.h"
#include "tracefile/record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

namespace {

// Events are committed within microseconds of the time they carry: what a read that found the
// ring buffer empty did not see is at most this much older than the moment the read began.
constexpr uint64_t COMMIT_MARGIN_NS = 1000000;

// The readers' real-time priority: that of kelvard's time-critical threads at level 0, under
// the kernel's interrupt threads (50).
constexpr int KERNEL_READER_PRIORITY = 10;

// What one drain of the ring buffer came to.
struct DrainResult {
    bool emptied;      // it ended because the kernel had no page to give
    bool read;         // it read at least one page
    uint64_t lastTime; // the time of the last event it read, in the trace clock
};

void NoteFailure(KernelReader& reader, int error)
{
    reader.readErrno = error;
    __atomic_store_n(&reader.failed, true, __ATOMIC_RELEASE);
}

// Reads one page into the batch as a kernel page record; false when the kernel had none (or
// the read failed, which is noted).
bool ReadPage(KernelReader& reader, DrainResult& result)
{
    const KernelPageLayout& layout = reader.instance->layout;
    KernelBatch& batch = reader.batch;
    size_t fixed = TRACE_RECORD_HEADER_SIZE + KERNEL_PAGE_FIXED_SIZE;
    size_t most = TRACE_RECORD_MAX_SIZE - fixed; // page bytes a record holds
    size_t wanted = layout.pageSize < most ? layout.pageSize : most;
    if (!KernelBatchHasRoom(batch, fixed + wanted)) {
        WriteKernelBatch(*reader.stream, reader.attachment, batch);
    }
    uint8_t* page = batch.bytes.data() + batch.used + fixed;
    ssize_t length;
    do {
        length = read(reader.fd, page, layout.pageSize);
    } while (length < 0 && errno == EINTR);
    if (length <= 0) {
        if (length < 0 && errno != EAGAIN) {
            NoteFailure(reader, errno);
        }
        return false;
    }
    size_t firstType = batch.keys.types.size();
    size_t firstPid = batch.keys.pids.size();
    KernelPageWalk walk = WalkKernelPage(page, static_cast<size_t>(length), layout,
                                         *reader.common, batch.keys);
    uint16_t flags = 0;
    size_t kept = walk.length;
    if (kept > most) {
        kept = most;
        flags |= KERNEL_PAGE_FLAG_CUT;
        reader.pagesCut++;
    }
    size_t offset = batch.used;
    uint8_t* payload = AddBatchRecord(batch, RECORD_KIND_KERNEL_PAGE, 0,
                                      static_cast<uint16_t>(reader.cpu),
                                      KERNEL_PAGE_FIXED_SIZE + kept);
    KernelPagePayload fixedPart{static_cast<uint16_t>(reader.cpu), flags,
                                static_cast<uint32_t>(layout.pageSize)};
    memcpy(payload, &fixedPart, sizeof fixedPart);
    batch.pages.push_back(KernelBatchPage{
        static_cast<uint32_t>(offset), static_cast<uint32_t>(batch.used - offset),
        static_cast<uint32_t>(firstType), static_cast<uint32_t>(batch.keys.types.size() - firstType),
        static_cast<uint32_t>(firstPid), static_cast<uint32_t>(batch.keys.pids.size() - firstPid)});
    reader.pagesRead++;
    reader.eventsRead += walk.events;
    if (walk.missed) {
        reader.pagesMissed++;
        reader.missedStored += walk.missedCount;
    }
    result.read = true;
    if (walk.events != 0) {
        result.lastTime = walk.lastTime;
    }
    return true;
}

// Reads pages until the kernel has none, or `limit` pages (0: no limit).
DrainResult DrainRingBuffer(KernelReader& reader, uint64_t limit)
{
    DrainResult result{false, false, 0};
    for (uint64_t pages = 0; limit == 0 || pages < limit; pages++) {
        if (!ReadPage(reader, result)) {
            result.emptied = !__atomic_load_n(&reader.failed, __ATOMIC_ACQUIRE);
            break;
        }
    }
    WriteKernelBatch(*reader.stream, reader.attachment, reader.batch);
    return result;
}

// Waits until the ring buffer reaches the watermark, the run ends, or `until` (monotonic
// nanoseconds) has come; true when the run ends.
bool WaitForPages(KernelReader& reader, uint64_t until)
{
    struct pollfd wanted[2] = {{reader.fd, POLLIN, 0}, {reader.stopFd, POLLIN, 0}};
    uint64_t now = MonotonicNanoseconds();
    int timeoutMs = until > now ? static_cast<int>((until - now + 999999) / 1000000) : 0;
    // A signal or a failure only starts the drain sooner; a failing read says why.
    (void)poll(wanted, 2, timeoutMs);
    return (wanted[1].revents & POLLIN) != 0;
}

} // namespace

void* RunKernelReader(void* argument)
{
    KernelReader& reader = *static_cast<KernelReader*>(argument);
    // A reader that waits for a processor while the kernel fills its ring buffer loses
    // events: the readers take real-time round-robin scheduling, as kelvard's time-critical
    // reader does (below the kernel's interrupt threads; children start at the default). They
    // sleep in poll whenever their ring buffer is below the watermark. Without the privilege a
    // reader keeps the scheduling it has, which is no failure.
    struct sched_param priority{};
    priority.sched_priority = KERNEL_READER_PRIORITY;
    if (sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &priority) != 0 && errno != EPERM) {
        // It reads on at the priority it has.
        fprintf(stderr, "keltrace: cannot give the reader of CPU %d real-time scheduling: %s\n",
                reader.cpu, strerror(errno));
        fflush(stderr);
    }
    uint64_t ringPages = reader.instance->cpuBufferBytes / reader.instance->layout.pageSize + 1;
    bool ending = false;
    while (!ending && !__atomic_load_n(&reader.failed, __ATOMIC_ACQUIRE)) {
        ending = WaitForPages(reader, MonotonicNanoseconds() + KERNEL_QUIET_READ_NS);
        uint64_t began = MonotonicNanoseconds();
        // At the end the events are disabled: what is left is all there is.
        DrainResult drain = DrainRingBuffer(reader, ending ? 0 : ringPages);
        uint64_t upTo = drain.emptied ? began - COMMIT_MARGIN_NS : drain.lastTime;
        if (drain.emptied || drain.read) {
            NoteKernelReadUpTo(*reader.stream, reader.attachment, reader.index, upTo, false);
        }
    }
    return nullptr;
}
