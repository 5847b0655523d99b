// Whose the system trace buffer is. The object's mode keeps others from opening it, but its
// directory entry tells its owner to anyone, which is what a refused user needs to know.
#include "tracefacility/facilityerrors.h"

#include <cerrno>
#include <sys/stat.h>

FacilityResult ReadTraceBufferOwner(uid_t* owner, int* errnoOut)
{
    struct stat facts;
    // A link planted under the name is not followed: the facility never opens one either.
    if (lstat(SYSTEM_TRACE_BUFFER_PATH, &facts) != 0) {
        return FacilityResultFromErrno(errno, errnoOut);
    }
    *owner = facts.st_uid;
    return FACILITY_OK;
}
