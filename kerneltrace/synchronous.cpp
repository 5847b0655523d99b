// Entries 190 and 119 in synchronous mode: this process as the one synchronous reader, and the
// copy that hands it the next trace block.
//
// A stop (Ctrl+C, a kill request, the stopper) reaches the process as a signal that the
// platform's exception layer routes; it marks the process interrupted and makes the interrupt
// wake descriptor readable for good. The facility waits on that descriptor, so a stop ends the
// wait at once, also when it came just before the wait began, and the block in progress is
// delivered, behind any blocks that were complete then: the spooler takes those as well
// (TraceStopBlocksPending), writes what it gathered and ends.
#include "kerneltrace/internal/blockcopy.h"
#include "kerneltrace/internal/bufferreport.h"
#include "kerneltrace/internal/tracecode.h"
#include "kerneltrace/kerneltrace.h"
#include "tracefile/traceblock.h"

#include "platform/doscalls.h"
#include "platform/signalwake.h"
#include "tracefacility/synchronousreader.h"

#include <cstring>

// The registration lasts for the rest of the process; the spooler never undoes it.
static SynchronousReader synchronousReader;

// Set by a delivery after a stop that was not yet the block the stop completed.
static bool stopBlocksPending;

bool TraceStopBlocksPending()
{
    return stopBlocksPending;
}

APIRET16 TraceEnterSynchronousMode(USHORT function, USHORT reserved1, USHORT reserved2)
{
    if (function != TRACE_SYNCHRONOUS_FUNCTION || reserved1 != 0 || reserved2 != 0) {
        return static_cast<APIRET16>(ERROR_INVALID_PARAMETER);
    }
    return TraceCodeOf(RegisterSynchronousReader(synchronousReader));
}

APIRET16 TraceCopyBlock(ULONG controlAddress)
{
    TraceControlRecord* control = static_cast<TraceControlRecord*>(DosSelToFlat(controlAddress));
    if (control == nullptr || (controlAddress & 0xFFFF) + sizeof(TraceControlRecord) > 0x10000) {
        return static_cast<APIRET16>(ERROR_INVALID_PARAMETER);
    }
    TraceControlRecord request;
    memcpy(&request, control, sizeof request);
    // The block goes straight to where the reader keeps it (the spooler: its place in the file
    // buffer), so that it is copied once on its way from the ring to the spool file.
    UCHAR* destination = static_cast<UCHAR*>(
        DosSelToFlat((static_cast<ULONG>(request.selector) << 16) | request.offset));
    if (request.function != TRACE_CONTROL_FUNCTION || request.count != TRACE_CONTROL_COUNT ||
        destination == nullptr) {
        return static_cast<APIRET16>(ERROR_INVALID_PARAMETER);
    }
    if (!IsSynchronousReaderRegistered(synchronousReader)) {
        return TRACE_NOT_SYNCHRONOUS;
    }
    // As in the asynchronous copy, a held lock is waited out until a stop comes: the blocks
    // already complete stay in the ring meanwhile.
    FacilityResult result;
    do {
        result = TakeTraceBlock(synchronousReader, destination, LOCAL_TRACE_BUFFER_SIZE,
                                InterruptWakeDescriptor(), ProcessInterrupted());
        ReportBufferRefusal(synchronousReader.attachment, result);
    } while (result == FACILITY_LOCK_HELD && !ProcessInterrupted());
    if (result == FACILITY_NOT_DEFINED) {
        control->defined = 0;
        return 0;
    }
    if (result != FACILITY_OK) {
        return TraceCodeOf(result);
    }
    // The block is the spooler's own memory now; it is checked once more there, since what the
    // facility wrote came from shared memory.
    if (!IsTraceBlockSound(destination, LOCAL_TRACE_BUFFER_SIZE)) {
        return TRACE_INVALID_DATA;
    }
    TraceBlockHeader header;
    memcpy(&header, destination, sizeof header);
    stopBlocksPending =
        ProcessInterrupted() && (header.flags & TRACE_BLOCK_FLAG_INTERRUPTED) == 0;
    control->defined = 1;
    return 0;
}
