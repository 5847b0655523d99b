// keltrace on and keltrace off.
#include "tools/keltrace/keltrace.h"

#include "tools/keltrace/report.h"
#include "tracefacility/facility.h"

#include <cstdio>

int RunOn(const KeltraceOptions& options)
{
    int error = 0;
    FacilityResult result = DefineTraceBufferWithBlocks(
        options.stdaSize, options.blockCount, options.flushPeriodMs, options.groupName, &error);
    if (result == FACILITY_BAD_ARGUMENT && options.groupName != nullptr) {
        // The sizes were checked with the command line, so it is the group that is unknown.
        fprintf(stderr, "keltrace: cannot define the system trace buffer: unknown group '%s'\n",
                options.groupName);
        fflush(stderr);
        return KELTRACE_FAILED;
    }
    if (result != FACILITY_OK) {
        return ReportFailure("define the system trace buffer", result, error);
    }
    return 0;
}

int RunOff()
{
    int error = 0;
    FacilityResult result = RemoveTraceBuffer(&error);
    if (result != FACILITY_OK) {
        return ReportFailure("remove the system trace buffer", result, error);
    }
    return 0;
}
