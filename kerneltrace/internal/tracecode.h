// The 16-bit codes of the kernel trace entries for the facility's results.
#pragma once

#include "platform/os2def.h"
#include "tracefacility/facility.h"

APIRET16 TraceCodeOf(FacilityResult result);
