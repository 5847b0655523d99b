// keltrace list: the tracepoint events the running kernel offers, under the names that
// keltrace kernel -e takes, and with --format the fields of one of them.
#include "tools/keltrace/keltrace.h"

#include "tools/keltrace/kernelcatalog.h"
#include "tools/keltrace/kernelinstance.h"
#include "tools/keltrace/report.h"

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

// The message goes through %s, so a percent sign in a name the user typed is printed as it is. The
// status comes back as the result so that a caller can report and leave in one statement.
int ReportUnresolved(const std::string& message)
{
    fprintf(stderr, "keltrace: %s\n", message.c_str());
    fflush(stderr);
    return KELTRACE_USAGE_ERROR;
}

// Prints the format description of the one event `name` stands for.
int PrintEventFormat(const KernelCatalog& catalog, const std::string& name)
{
    KernelNameResolution resolution = ResolveKernelEventName(catalog, name);
    // A system holds many events and so has no single format. Typing --format sched, when that
    // resolves to the system, gets the hint to run keltrace list -e 'sched:*' and pick one.
    if (resolution.match == KERNEL_NAME_SYSTEM) {
        return ReportUnresolved("--format needs one event; '" + resolution.resolved +
                                "' is a system (keltrace list -e '" + resolution.resolved +
                                ":*' lists its events)");
    }
    if (resolution.match != KERNEL_NAME_EVENT) {
        return ReportUnresolved(DescribeUnresolvedName(name, resolution));
    }
    // A resolved name may still yield no event from the catalog. That counts as unresolved too,
    // and events[0] is read only once the list is known to hold something.
    std::vector<KernelEventName> events = KernelEventsOf(catalog, resolution.resolved);
    std::string format;
    int rc = events.empty() ? ReportUnresolved(DescribeUnresolvedName(name, resolution))
                            : ReadKernelEventFormat(events[0], format);
    if (rc != 0) {
        return rc;
    }
    // Cleared first, so that what errno holds after a short write does not stem from an earlier
    // call.
    errno = 0;
    NoteStandardOutput(fwrite(format.data(), 1, format.size(), stdout) == format.size());
    return 0;
}

} // namespace

int RunList(const KeltraceOptions& options)
{
    KernelInstance tracing;
    int rc = FindKernelTracing(tracing);
    if (rc != 0) {
        return rc;
    }
    KernelCatalog catalog;
    rc = ReadKernelCatalog(catalog, tracing.tracingDir);
    if (rc != 0) {
        return rc;
    }
    if (options.formatEvent != nullptr) {
        return PrintEventFormat(catalog, options.formatEvent);
    }
    size_t listed = 0;
    for (const KernelEventName& event : catalog.events) {
        // Without a pattern every event of the catalog is listed.
        if (options.listPattern == nullptr || MatchesKernelPattern(event, options.listPattern)) {
            errno = 0;
            NoteStandardOutput(printf("%s:%s\n", event.system.c_str(), event.event.c_str()) >= 0);
            listed++;
        }
    }
    // Only a pattern without a match fails the command; an empty catalog listed without a pattern
    // still returns 0.
    if (listed == 0 && options.listPattern != nullptr) {
        FlushStandardOutput();
        fprintf(stderr, "keltrace: no kernel event matches '%s' (see 'keltrace list')\n",
                options.listPattern);
        fflush(stderr);
        return KELTRACE_FAILED;
    }
    return 0;
}
