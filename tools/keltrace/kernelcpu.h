// The readers of the instance's per-CPU ring buffers: their events one by one, oldest first
// within a CPU, and the events each CPU's ring buffer lost.
#pragma once

#include "tools/keltrace/kernelbatch.h"
#include "tools/keltrace/kernelinstance.h"

#include <cstdint>
#include <vector>

struct kbuffer;
struct tep_handle;
struct tracefs_cpu;

// Loss records of this source: major 1 = the kernel's ring buffer, minor = the CPU.
constexpr uint16_t KERNEL_LOSS_MAJOR = 1;

// One CPU's raw ring buffer, read one sub-buffer at a time without blocking.
struct KernelCpuReader {
    int cpu;
    struct tracefs_cpu* reader;  // per_cpu/cpuN/trace_pipe_raw of the instance
    struct kbuffer* parser;      // walks the sub-buffer in `page`
    std::vector<uint8_t> page;   // the sub-buffer read last
    void* data;                  // the event of `page` at hand (size, time), or null
    int size;
    unsigned long long time;     // the trace clock, nanoseconds
    uint64_t pagesInPass;        // sub-buffers read in the pass in progress
    uint64_t lostSeen;           // overrun + dropped events counted so far
};

// The readers of every CPU whose ring buffer could be opened, and what they took.
struct KernelCpuReaders {
    std::vector<KernelCpuReader> cpus; // one per CPU whose ring buffer could be opened
    bool readFailed;       // a ring buffer could not be read (not: was empty)
    int readErrno;
    uint64_t lossesReadAt; // monotonic nanoseconds of the last look at losses
    uint64_t eventsRead;   // events taken from the ring buffers into records
    uint64_t eventsLost;   // events the kernel dropped (overruns)
};

// Opens every CPU's ring buffer of the instance, its events parsed by `tep`; 0, or
// KELTRACE_FAILED once its one line has been printed and nothing is left open.
int OpenKernelCpuReaders(KernelCpuReaders& readers, const KernelInstance& instance,
                         struct tep_handle* tep);

// Closes the ring buffers (the counts stay); safe on readers half opened and more than once.
void CloseKernelCpuReaders(KernelCpuReaders& readers);

// Moves the CPU to its next event, reading its next sub-buffer when the one at hand is done;
// false (and data null) when its ring buffer holds nothing more just now.
bool NextKernelEvent(KernelCpuReaders& readers, KernelCpuReader& cpu);

// Puts a loss record of the events each CPU lost since the previous look into the batch; looks
// at most every 100 ms, unless `now`.
void AddKernelLosses(KernelCpuReaders& readers, const KernelInstance& instance,
                     KernelBatch& batch, bool now);
