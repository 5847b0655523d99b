// The steps that empty the shared area: after a copy, after finding it broken, and after a
// process died holding the lock. All are called with the buffer's lock held.
#pragma once

#include "tracefacility/facility.h"

// Empties the area once its records were copied. Only the header's offsets and counters and the
// 5 bytes at start change; the rest of the area keeps its bytes.
void ResetTraceAreaAfterCopy(FacilityAttachment& attachment);

// Rewrites a broken header as that of an empty area. Every record written since the previous
// copy and not yet reported lost is counted as overwritten, so that the next copy still
// accounts for all of them.
void RepairTraceArea(FacilityAttachment& attachment);

// After a process died holding the lock: keeps the area when its offsets and records hold
// together, recounting what the dead writer may have left half done (a sequence number it took
// for a record it never published is given out again); otherwise repairs it.
void RecoverTraceArea(FacilityAttachment& attachment);

// After the area and the ring were recovered from a process that died holding the lock: the
// total of overwritten records is set to what the other counts leave of the records written.
// The dead writer may have counted records it wrote over in the area's header but not yet in
// the total; whatever it was, a record that is nowhere now was lost.
void SettleOverwrittenCount(FacilityAttachment& attachment);
