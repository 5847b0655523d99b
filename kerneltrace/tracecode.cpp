/*
 * Turns the result of a facility call into the 16-bit code that the trace entries return.
 */
#include "kerneltrace/internal/tracecode.h"

#include "kerneltrace/kerneltrace.h"
#include "platform/os2error.h"

APIRET16 TraceCodeOf(FacilityResult result)
{
    switch (result) {
    case FACILITY_OK:
        return 0;
    case FACILITY_NOT_DEFINED:
        return TRACE_NOT_DEFINED;
    // Both come out as one code, so a caller cannot tell which of them it was.
    case FACILITY_ACCESS_DENIED:
    case FACILITY_FOREIGN_BUFFER:
        return TRACE_ACCESS_DENIED;
    case FACILITY_LOCK_HELD:
        return TRACE_LOCK_TIMEOUT;
    case FACILITY_CORRUPT:
        return TRACE_INVALID_DATA;
    case FACILITY_NO_ROOM:
        return TRACE_BUFFER_TOO_SMALL;
    case FACILITY_BAD_ARGUMENT:
        return static_cast<APIRET16>(ERROR_INVALID_PARAMETER);
    case FACILITY_READER_BUSY:
        return TRACE_SYNCHRONOUS_BUSY;
    // A result added without a case of its own ends up here.
    default:
        return TRACE_SYSTEM_FAILURE;
    }
}
