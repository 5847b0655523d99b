// A line on standard error beside the spooler's own message and code while it waits for the
// system trace buffer's lock: who holds it. (Whose a refused buffer is, the spooler's hints say.)
#pragma once

#include "tracefacility/facility.h"

// Reports FACILITY_LOCK_HELD once for each holder (and again when it stops or goes on); other
// results print nothing.
void ReportBufferRefusal(const FacilityAttachment& attachment, FacilityResult result);
