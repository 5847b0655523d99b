// The readers of the instance's per-CPU ring buffers: a thread per CPU, scheduled real-time, that
// sleeps until the kernel wakes it (its ring buffer filled to the instance's watermark) or
// until a quiet spell has lasted KERNEL_QUIET_READ_NS, then reads every page there is, a page
// at a time, and writes each page whole as one record. When the run ends each reads what is
// left and ends.
#pragma once

#include "tools/keltrace/kernelbatch.h"
#include "tools/keltrace/kernelinstance.h"
#include "tools/keltrace/kernelpage.h"
#include "tools/keltrace/kernelstream.h"
#include "tracefacility/facility.h"

#include <cstdint>
#include <memory>
#include <pthread.h>

// A CPU whose ring buffer does not reach the watermark is read at least this often, so that
// the trace stays current and read marks move on.
constexpr uint64_t KERNEL_QUIET_READ_NS = 200000000;

// One CPU's reader and what it took. The counts are the thread's own until it has ended.
struct KernelReader {
    int cpu;
    size_t index;                 // among the readers, for the read marks
    int fd;                       // per_cpu/cpuN/trace_pipe_raw of the instance, non-blocking
    int stopFd;                   // readable once the run ends (the readers' eventfd)
    KernelStream* stream;
    const KernelInstance* instance;
    const KernelCommonFields* common;
    FacilityAttachment attachment; // the reader's own
    KernelBatch batch;
    pthread_t thread;
    bool started;
    bool failed;                  // a read failed: set by the thread (atomically), read by all
    int readErrno;
    uint64_t eventsRead;          // events in the pages read
    uint64_t pagesRead;
    uint64_t pagesMissed;         // pages whose header says events were missed before them
    uint64_t missedStored;        // the events those pages say were missed, where they say
    uint64_t pagesCut;            // pages longer than a record holds, cut
};

// The readers of every CPU whose ring buffer is there.
struct KernelReaders {
    std::unique_ptr<KernelReader[]> readers;
    size_t count;
    int stopFd;                   // an eventfd, written once when the run ends
    // The one mapping of the buffer that every reader's attachment borrows; nothing is written
    // through it, so it stays attached until the readers are closed.
    FacilityAttachment shared;
};

// Opens every CPU's ring buffer of the instance and an attachment for each reader; 0, or
// KELTRACE_FAILED once its one line has been printed and nothing is left open.
int OpenKernelReaders(KernelReaders& readers, const KernelInstance& instance,
                      const KernelFormats& formats, KernelStream& stream);

// Starts a thread for each reader (they take none of the stop signals, which stay the main
// thread's); 0, or KELTRACE_FAILED once its line has been printed (those started are stopped).
int StartKernelReaders(KernelReaders& readers);

// Tells the readers that the run ends and waits until each has read what is left and ended.
void StopKernelReaders(KernelReaders& readers);

// Whether a reader's read failed; the first failure's errno in *error.
bool KernelReadFailed(const KernelReaders& readers, int* error);

// Closes the ring buffers and attachments (the counts stay); safe on readers half opened and
// more than once. Readers still running are stopped first.
void CloseKernelReaders(KernelReaders& readers);

// The thread of one reader (started by StartKernelReaders).
void* RunKernelReader(void* reader);
