// The one place where errno becomes a FacilityResult.
#pragma once

#include "tracefacility/facility.h"

#include <cerrno>

// The result for a failed call's errno; stores errno in *errnoOut when that is not null.
inline FacilityResult FacilityResultFromErrno(int error, int* errnoOut)
{
    if (errnoOut != nullptr) {
        *errnoOut = error;
    }
    switch (error) {
    case ENOENT:
        return FACILITY_NOT_DEFINED;
    case EEXIST:
        return FACILITY_ALREADY_DEFINED;
    case EACCES:
    case EPERM:
        return FACILITY_ACCESS_DENIED;
    default:
        return FACILITY_SYSTEM_ERROR;
    }
}
