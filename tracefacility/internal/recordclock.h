// The time records are stamped with: one CLOCK_MONOTONIC reading per write, under the lock, and
// the wall clock's offset from it, kept in the control page (layout.h).
#pragma once

#include "tracefacility/facility.h"

#include <cstdint>

// Nanoseconds since 1970, UTC, for a write of a locked buffer that read the monotonic clock
// (`monotonic`) after it took the lock: readings taken so never decrease from one write to the
// next, and neither do the stamps while the wall clock is not set back. Asks the wall clock
// only when the offset is due to be checked, and follows a setting of it from then on.
uint64_t RecordTimestamp(FacilityAttachment& attachment, uint64_t monotonic);

struct FacilityControl;

// Starts the clock of a buffer being defined: the offset as it is now.
void StartRecordClock(FacilityControl& control);
