// keltrace kernel: Linux kernel tracepoint events read through libtracefs and libtraceevent from
// an ftrace instance of keltrace's own, and the records they become.
#pragma once

// libtracefs's header declares C functions without extern "C" and holds an inline function that
// C++ rejects (an int passed as an enum); the files that include it are built with -fpermissive,
// which lets that pass as a warning in a system header.
extern "C" {
#include <tracefs.h>
}

#include "tracefacility/facility.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The kernel record's payload: fixed part, then comm, name and fields (docs/trace-format.md).
constexpr size_t KERNEL_PAYLOAD_FIXED_SIZE = 16;
constexpr uint16_t KERNEL_FLAG_FIELDS_TRUNCATED = 0x0001;
// Loss records of this source: major 1 = the kernel's ring buffer, minor = the CPU.
constexpr uint16_t KERNEL_LOSS_MAJOR = 1;

// keltrace's ftrace instance and what reading it needs.
struct KernelSession {
    struct tracefs_instance* instance; // keltrace-<pid>, created by this run; null once removed
    struct tep_handle* tep;            // the formats of the requested systems' events
    struct trace_seq fields;           // the fields text of the event being formatted
    bool fieldsReady;                  // `fields` was initialised
    int cpuCount;                      // per_cpu/cpu0 ... cpuN-1 are read for losses
    std::vector<uint64_t> lostSeen;    // per CPU: overrun + dropped events counted so far
    int64_t wallOffsetNs;              // CLOCK_REALTIME - CLOCK_MONOTONIC, read once at start
};

// What a run did; printed in its last line.
struct KernelCounts {
    uint64_t eventsRead;        // events taken from the kernel's ring buffers
    uint64_t recordsWritten;    // kernel and loss records in the system trace buffer
    uint64_t eventsLost;        // events the kernel dropped (overruns)
    uint64_t recordsNotWritten; // records the system trace buffer refused
    FacilityResult firstRefusal; // why the first of them was refused
    int firstRefusalErrno;
};

// Creates the instance, sets its clock to "mono", loads the event formats and enables the
// events; 0, or KELTRACE_FAILED once the one line has been printed and all of it was undone.
int OpenKernelSession(const std::vector<std::string>& events, KernelSession& session);

// Disables the events and removes the instance (and frees what the session holds); safe to
// call on a session half opened and more than once.
void CloseKernelSession(KernelSession& session);

// Disables the events, so that a last read drains what is left.
void StopKernelEvents(KernelSession& session);

// Reads the names of processes the kernel has seen since the last call, for the comm field.
void LoadKernelCommandNames(KernelSession& session);

// Counts one write's result as written or refused.
void CountKernelWrite(FacilityResult result, const FacilityAttachment& attachment,
                      KernelCounts& counts);

// The events each CPU lost since the previous call, through loss records.
void WriteKernelLosses(KernelSession& session, FacilityAttachment& attachment,
                       KernelCounts& counts);

// Builds the payload of one event into `payload` (TRACE_RECORD_MAX_PAYLOAD bytes); its size.
size_t FormatKernelPayload(KernelSession& session, struct tep_event* event,
                           struct tep_record* record, int cpu, uint8_t* payload);
