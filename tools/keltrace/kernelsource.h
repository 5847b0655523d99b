// keltrace kernel: Linux kernel tracepoint events read through libtracefs and libtraceevent from
// the raw per-CPU ring buffers of an ftrace instance of keltrace's own, and the records they
// become. Events are kept raw; their format descriptions travel in the trace beside them, so
// that kelfmt formats them later, on any machine.
#pragma once

// libtracefs's header declares C functions without extern "C" and holds an inline function that
// C++ rejects (an int passed as an enum); the files that include it are built with -fpermissive,
// which lets that pass as a warning in a system header.
extern "C" {
#include <tracefs.h>
#include <traceevent/kbuffer.h>
}

#include "tracefacility/facility.h"
#include "tracefile/record.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Loss records of this source: major 1 = the kernel's ring buffer, minor = the CPU.
constexpr uint16_t KERNEL_LOSS_MAJOR = 1;
// A format record is written again once this many bytes of records followed the last one of
// its event (at most half the STDA), so that every copy of the area and every trace block of
// any length carries the formats of the events in it.
constexpr uint64_t KERNEL_FORMAT_REPEAT_BYTES = 32768;
// With many event types, each format comes again only after this many times the bytes of all
// formats seen so far: they then take at most about 1/16 of the trace, and a combined file of
// several copies still carries each of them.
constexpr uint64_t KERNEL_FORMAT_SHARE = 16;
// Records are gathered and handed to the facility in batches of at most this many bytes (or
// half the STDA, when that is less).
constexpr size_t KERNEL_BATCH_BYTES = 65536;
// Names are looked up through a cache of this many entries (a power of two), by pid.
constexpr size_t KERNEL_COMM_SLOTS = 4096;
constexpr size_t KERNEL_COMM_LENGTH = 16; // the kernel keeps 15 bytes and a zero
// The kernel's saved names (thousands of lines on a busy machine) are read again for a process
// gone before its name was read at most this often.
constexpr uint64_t KERNEL_COMM_RELOAD_NS = 20000000;

// One CPU's raw ring buffer, read one sub-buffer at a time without blocking.
struct KernelCpuReader {
    int cpu;
    struct tracefs_cpu* reader;  // per_cpu/cpuN/trace_pipe_raw of the instance
    struct kbuffer* parser;      // walks the sub-buffer in `page`
    std::vector<uint8_t> page;   // the sub-buffer read last
    void* data;                  // the event of `page` at hand (size, time), or null
    int size;
    unsigned long long time;     // the kernel's mono clock, nanoseconds
    uint64_t pagesInPass;        // sub-buffers read in the pass in progress
};

// What keltrace knows of an event type, by its ftrace id.
struct KernelEventType {
    bool looked;              // looked up in the formats loaded
    bool known;               // found there: name, system and format are set
    std::string name;         // "system:event"
    std::string system;
    std::string format;       // the text of tracefs events/SYSTEM/EVENT/format
    bool formatWritten;       // a format record of it was put into a batch
    uint64_t formatWrittenAt; // bytesBuilt when that happened
};

// A name looked up for a pid, valid while generation matches the session's.
struct KernelCommSlot {
    int32_t pid;
    uint32_t generation;
    bool unknown;         // "<...>": the process was gone and the kernel had no name for it
    uint64_t namesReadAt; // commsLoadedAt when the name was looked up
    uint8_t length;
    char name[KERNEL_COMM_LENGTH];
};

// Records built but not yet handed to the facility.
struct KernelBatch {
    std::vector<uint8_t> bytes; // batchLimit bytes
    size_t used;
    uint32_t count;
};

// What a run did; printed in its last line.
struct KernelCounts {
    uint64_t eventsRead;        // events taken from the kernel's ring buffers
    uint64_t recordsWritten;    // kernel, format and loss records in the system trace buffer
    uint64_t eventsLost;        // events the kernel dropped (overruns)
    uint64_t recordsNotWritten; // records the system trace buffer refused
    FacilityResult firstRefusal; // why the first of them was refused
    int firstRefusalErrno;
};

// keltrace's ftrace instance and what reading it needs.
struct KernelSession {
    struct tracefs_instance* instance;   // keltrace-<pid>, created by this run; null once removed
    struct tep_handle* tep;              // the formats of the requested systems' events
    std::vector<KernelCpuReader> cpus;   // the CPUs whose ring buffers could be opened
    uint64_t cpuBufferBytes;             // the size of one CPU's ring buffer
    bool readFailed;                     // a ring buffer could not be read (not: was empty)
    int readErrno;
    std::vector<uint64_t> lostSeen;      // per CPU number: overrun + dropped events so far
    int64_t wallOffsetNs;                // CLOCK_REALTIME - CLOCK_MONOTONIC, read once at start
    std::vector<KernelEventType> types;  // by event id, grown as ids are seen
    std::vector<KernelCommSlot> comms;   // KERNEL_COMM_SLOTS
    uint32_t commGeneration;             // moves on with every reload of the kernel's names
    uint64_t commsLoadedAt;              // monotonic nanoseconds of the last read of saved names
    uint64_t commsCachedAt;              // and of the last new generation of the cache
    uint64_t lossesReadAt;               // monotonic nanoseconds of the last look at losses
    uint64_t formatRepeatBytes;          // KERNEL_FORMAT_REPEAT_BYTES or half the STDA
    size_t batchLimit;                   // KERNEL_BATCH_BYTES or half the STDA
    uint64_t formatBytesOfTypes;         // bytes of one format record of each type seen
    uint64_t bytesBuilt;                 // bytes of all records built so far
    KernelBatch batch;
};

// Creates the instance, sets its clock to "mono", loads the event formats, opens every CPU's
// ring buffer and enables the events; 0, or KELTRACE_FAILED once the one line has been printed
// and all of it was undone.
int OpenKernelSession(const std::vector<std::string>& events, uint32_t stdaSize,
                      KernelSession& session);

// Disables the events and removes the instance (and frees what the session holds); safe to
// call on a session half opened and more than once.
void CloseKernelSession(KernelSession& session);

// Disables the events, so that a last read drains what is left.
void StopKernelEvents(KernelSession& session);

// At the start of a pass: reads the names of processes the kernel saved at the first pass, and
// every 100 ms lets the cached names be looked up again.
void LoadKernelCommandNames(KernelSession& session);

// For a name not known: reads the names the kernel saved, unless they were read less than
// KERNEL_COMM_RELOAD_NS ago; true when it read them.
bool ReloadKernelCommandNames(KernelSession& session);

// Moves the CPU to its next event, reading its next sub-buffer when the one at hand is done;
// false (and data null) when its ring buffer holds nothing more just now.
bool NextKernelEvent(KernelSession& session, KernelCpuReader& cpu);

// Puts the CPU's event at hand into the batch as a kernel record, preceded by its event's
// format record when that is due.
void AddKernelEvent(KernelSession& session, KernelCpuReader& cpu, FacilityAttachment& attachment,
                    KernelCounts& counts);

// Puts a loss record of the events each CPU lost since the previous look into the batch; looks
// at most every 100 ms, unless `now`.
void AddKernelLosses(KernelSession& session, FacilityAttachment& attachment,
                     KernelCounts& counts, bool now);

// Room for a record of `payloadSize` bytes at the end of the batch (written first when full);
// the caller fills in the payload. The header's size, kind and codes are set.
uint8_t* AddBatchRecord(KernelSession& session, FacilityAttachment& attachment,
                        KernelCounts& counts, uint8_t kind, uint16_t major, uint16_t minor,
                        size_t payloadSize);

// Hands the batch to the facility and counts the result.
void WriteKernelBatch(KernelSession& session, FacilityAttachment& attachment,
                      KernelCounts& counts);
