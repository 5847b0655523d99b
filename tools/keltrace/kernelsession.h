// keltrace kernel: Linux kernel tracepoint events read through libtracefs and libtraceevent from
// the raw per-CPU ring buffers of an ftrace instance of keltrace's own, and the records they
// become. Events are kept raw; their format descriptions travel in the trace beside them, so
// that kelfmt formats them later, on any machine. The session holds one record per concern,
// each with its own open and close, opened in this order and closed in the reverse one.
#pragma once

#include "tools/keltrace/keltrace.h"
#include "tools/keltrace/kernelbatch.h"
#include "tools/keltrace/kernelclock.h"
#include "tools/keltrace/kernelcommand.h"
#include "tools/keltrace/kernelcpu.h"
#include "tools/keltrace/kernelformats.h"
#include "tools/keltrace/kernelinstance.h"
#include "tools/keltrace/kernelmatch.h"
#include "tools/keltrace/kernelnames.h"
#include "tracefacility/facility.h"

#include <string>
#include <vector>

// What a run of keltrace kernel works with.
struct KernelSession {
    KernelCommand command;    // the command traced (-- COMMAND), forked first and held
    KernelCatalog catalog;    // the events the kernel offers, by which the -e names are read
    std::vector<std::string> events; // the -e names resolved: SYSTEM:EVENT or SYSTEM
    KernelInstance instance;  // tracefs and keltrace's ftrace instance: its buffer size, its
                              // filters, its events enabled
    KernelClock clock;        // the instance's trace clock and its offset to the wall clock
    KernelFormats formats;    // the event formats and when each is written
    KernelNames names;        // the names of the processes events belong to
    KernelCpuReaders readers; // the readers of the ring buffers
    KernelBatch batch;        // the records on their way into the system trace buffer
};

// Opens the session for the kernel command's `options`: the command, held; tracefs, where the
// -e names are resolved; the instance with its buffer size and filters; its clock, the formats
// of the requested systems, the name cache, every CPU's ring buffer and the batch into the
// buffer `attachment` is attached to; then enables the events. 0, or the exit status once the
// one line has been printed and all of it was undone.
int OpenKernelSession(const KeltraceOptions& options, FacilityAttachment& attachment,
                      KernelSession& session);

// Closes what the session holds (its counts stay), the command last; safe to call on a
// session half opened and more than once.
void CloseKernelSession(KernelSession& session);
