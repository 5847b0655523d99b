// Lines on standard error that say why the system trace buffer could not be used, beside the
// spooler's own message and code: whose a buffer of another user is, and who holds its lock.
#pragma once

#include "tracefacility/facility.h"

// Reports a refusal of the facility (FACILITY_FOREIGN_BUFFER, FACILITY_LOCK_HELD) once for each
// owner or holder; other results print nothing.
void ReportBufferRefusal(const FacilityAttachment& attachment, FacilityResult result);
