// The asynchronous copy: the whole STDA handed over and the area emptied in one step under the
// lock, so that every record is in exactly one copy, once every run being copied into the area
// is committed.
#include "tracefacility/clock.h"
#include "tracefacility/internal/areacheck.h"
#include "tracefacility/internal/areareset.h"
#include "tracefacility/internal/areaslots.h"
#include "tracefacility/internal/layout.h"
#include "tracefacility/internal/lock.h"
#include "tracefile/checksum.h"

#include <cstring>

FacilityResult CopyTraceArea(FacilityAttachment& attachment, void* destination,
                             size_t destinationSize)
{
    if (destination == nullptr) {
        return FACILITY_BAD_ARGUMENT;
    }
    FacilityResult result = LockDefinedTraceBuffer(attachment, false);
    if (result != FACILITY_OK) {
        return result;
    }
    uint32_t stdaSize = TraceBufferStdaSize(attachment);
    if (destinationSize < stdaSize) {
        result = UnlockTraceBuffer(attachment);
        return result != FACILITY_OK ? result : FACILITY_NO_ROOM;
    }
    // Runs that writers still copy into the area are waited for: only records are handed over.
    FacilityResult settled = SettleAreaReservations(attachment);
    if (settled != FACILITY_OK) {
        result = UnlockTraceBuffer(attachment);
        return settled;
    }
    FacilityControl* control = TraceBufferControl(attachment);
    const uint8_t* stda = TraceBufferStda(attachment);
    // The copy's header is this checked snapshot, whatever shared memory holds a moment later.
    StdaHeader header;
    memcpy(&header, stda, sizeof header);
    if (!AreStdaOffsetsValid(header, stdaSize)) {
        RepairTraceArea(attachment);
        result = UnlockTraceBuffer(attachment);
        return result != FACILITY_OK ? result : FACILITY_CORRUPT;
    }
    memcpy(destination, stda, stdaSize);
    control->copies++;
    control->recordsCopied += control->areaRecords;
    header.checksum = 0;
    header.copyNumber = control->copies;
    header.nextSequence = control->nextSequence;
    header.copyTime = RealTimeNanoseconds();
    memcpy(destination, &header, sizeof header);
    ResetTraceAreaAfterCopy(attachment);
    result = UnlockTraceBuffer(attachment);

    // The copy is this process's own now; its checksum is worked out outside the lock.
    uint32_t checksum = StdaChecksum(destination, header.end);
    memcpy(static_cast<uint8_t*>(destination) + offsetof(StdaHeader, checksum), &checksum,
           sizeof checksum);
    return result;
}
