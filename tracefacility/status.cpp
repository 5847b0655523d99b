// What keltrace status shows, read under the lock so that the numbers belong together.
#include "tracefacility/layout.h"
#include "tracefacility/lock.h"

#include <cstring>

FacilityResult ReadTraceBufferStatus(FacilityAttachment& attachment, FacilityStatus& status)
{
    FacilityResult result = LockDefinedTraceBuffer(attachment, true);
    if (result != FACILITY_OK) {
        return result;
    }
    const FacilityControl* control = TraceBufferControl(attachment);
    StdaHeader header;
    memcpy(&header, TraceBufferStda(attachment), sizeof header);
    status.stdaSize = TraceBufferStdaSize(attachment);
    status.start = header.start;
    status.end = header.end;
    status.nextWrite = header.nextWrite;
    status.recordsWritten = control->nextSequence;
    status.recordsOverwritten = control->recordsOverwritten;
    status.recordsCopied = control->recordsCopied;
    status.copies = control->copies;
    status.owner = attachment.owner;
    status.group = attachment.group;
    status.mode = attachment.mode;
    status.oldestRecord = header.oldestRecord;
    status.wrapEnd = header.wrapEnd;
    status.flags = header.flags;
    status.areaRecords = control->areaRecords;
    status.areaOverwritten = header.overwritten;
    status.repairs = control->repairs;
    return UnlockTraceBuffer(attachment);
}
