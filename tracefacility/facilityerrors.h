// The one place where errno becomes a FacilityResult.
#pragma once

#include "tracefacility/facility.h"

// The result for a failed call's errno; stores errno in *errnoOut when that is not null.
FacilityResult FacilityResultFromErrno(int error, int* errnoOut);
