// keltrace emit: one user event from the command line.
#include "tools/keltrace/keltrace.h"

#include "tools/keltrace/report.h"
#include "tracefacility/writer.h"

int RunEmit(const KeltraceOptions& options)
{
    FacilityAttachment attachment{};
    // Takes the zeroed attachment as it is, with no AttachTraceBuffer call first as RunGenerate
    // makes.
    FacilityResult result = WriteUserEvent(attachment, options.major, options.minor,
                                           options.text.data(), options.text.size());
    // Runs before the result is checked, so success and failure both detach.
    DetachTraceBuffer(attachment);
    if (result != FACILITY_OK) {
        return ReportBufferFailure("write the event", result, attachment);
    }
    return 0;
}
