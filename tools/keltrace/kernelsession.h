// keltrace kernel: the pages of the raw per-CPU ring buffers of an ftrace instance of keltrace's
// own, written whole into the system trace buffer, with the records that make them readable on
// their own (the page format, the clock, event formats, process names). The session holds one
// record per concern, each with its own open and close, opened in this order and closed in the
// reverse one.
#pragma once

#include "tools/keltrace/kernelclock.h"
#include "tools/keltrace/kernelformats.h"
#include "tools/keltrace/kernelinstance.h"
#include "tools/keltrace/kernelloss.h"
#include "tools/keltrace/kernelnames.h"
#include "tools/keltrace/kernelreader.h"
#include "tools/keltrace/kernelstream.h"
#include "tracefacility/facility.h"

#include <string>
#include <vector>

// What a run of keltrace kernel works with.
struct KernelSession {
    KernelInstance instance; // tracefs and keltrace's ftrace instance, its events enabled
    KernelClock clock;       // the instance's trace clock and its offset to the wall clock
    KernelFormats formats;   // the event formats
    KernelNames names;       // the kernel's tables of process names
    KernelStream stream;     // every write into the system trace buffer
    KernelReaders readers;   // the readers of the ring buffers, a thread each
    KernelLosses losses;     // the events the ring buffers lost
};

// Opens the session for the buffer `attachment` is attached to: the instance, its clock, the
// formats of the requested systems, the names, the stream, every CPU's reader; then enables the
// events. 0, or KELTRACE_FAILED once the one line has been printed and all of it was undone.
int OpenKernelSession(const std::vector<std::string>& events, FacilityAttachment& attachment,
                      KernelSession& session);

// Closes what the session holds (its counts stay); safe to call on a session half opened and
// more than once.
void CloseKernelSession(KernelSession& session);
