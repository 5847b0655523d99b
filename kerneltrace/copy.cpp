// Entry 119, asynchronous form: the facility copies the STDA into the caller's segment. The
// synchronous form (length 0) is kerneltrace/synchronous.cpp's.
#include "kerneltrace/kerneltrace.h"

#include "kerneltrace/internal/blockcopy.h"
#include "kerneltrace/internal/bufferreport.h"
#include "kerneltrace/internal/tracecode.h"

#include "platform/doscalls.h"
#include "platform/signalwake.h"
#include "tracefacility/facility.h"

// The system trace buffer stays mapped between copies; the facility lets go of a buffer that
// was removed, and its next copy looks for a new one.
static FacilityAttachment systemTraceBuffer;

APIRET16 TraceCopy(ULONG buffer, USHORT length)
{
    if (length == 0) {
        return TraceCopyBlock(buffer);
    }
    UCHAR* destination = static_cast<UCHAR*>(DosSelToFlat(buffer));
    if (destination == nullptr || (buffer & 0xFFFF) + static_cast<ULONG>(length) > 0x10000) {
        return static_cast<APIRET16>(ERROR_INVALID_PARAMETER);
    }
    // A lock held by a stopped or stuck writer delays the pass rather than ending the run: the
    // records are safe in the buffer, and a spooler that ended would replace its files when
    // started again. A stop ends the wait.
    int stopDescriptor = InterruptWakeDescriptor();
    systemTraceBuffer.watchStop = stopDescriptor >= 0;
    systemTraceBuffer.stopDescriptor = stopDescriptor;
    FacilityResult copied;
    do {
        copied = CopyTraceArea(systemTraceBuffer, destination, length);
        ReportBufferRefusal(systemTraceBuffer, copied);
    } while (copied == FACILITY_LOCK_HELD && !ProcessInterrupted());
    if (copied != FACILITY_OK) {
        return TraceCodeOf(copied);
    }
    // The copy is the spooler's own memory now; it is checked once more there, since what the
    // facility wrote came from shared memory.
    if (!IsStdaSound(destination, length)) {
        return TRACE_INVALID_DATA;
    }
    return 0;
}
