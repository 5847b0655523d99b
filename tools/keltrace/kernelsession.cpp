// The kernel session: its concerns opened one after the other, and closed in the reverse order
// on every way out. The ring buffers are closed before the instance, since an instance with
// open files cannot be removed. The command is forked before anything of tracefs is open, so
// that it holds none of it, and is waited for after the instance is gone.
#include "tools/keltrace/kernelsession.h"

#include "tools/keltrace/kernelcatalog.h"
#include "tools/keltrace/kernelfilterplan.h"
#include "tools/keltrace/kernelfilters.h"

#include <cstdio>

namespace {

// Reads each -e name as the kernel's catalog has it into session.events.
int ResolveEventNames(const KeltraceOptions& options, KernelSession& session)
{
    session.events.clear();
    for (const std::string& requested : options.kernelEvents) {
        KernelNameResolution resolution = ResolveKernelEventName(session.catalog, requested);
        if (resolution.match != KERNEL_NAME_EVENT && resolution.match != KERNEL_NAME_SYSTEM) {
            fprintf(stderr, "keltrace: %s\n",
                    DescribeUnresolvedName(requested, resolution).c_str());
            fflush(stderr);
            return KELTRACE_USAGE_ERROR;
        }
        session.events.push_back(resolution.resolved);
    }
    return 0;
}

// The instance's settings, all before any event is enabled.
int SetUpInstance(const KeltraceOptions& options, KernelSession& session)
{
    int rc = SetKernelBufferSize(session.instance, options.bufferKb);
    if (rc != 0) {
        return rc;
    }
    rc = ApplyKernelEventFilters(session.instance,
                                 PlanKernelFilters(session.catalog, options.kernelEvents,
                                                   session.events, options.kernelFilters));
    if (rc != 0) {
        return rc;
    }
    // A command is followed into its children unless every process is traced.
    pid_t commandPid = options.allProcesses ? 0 : session.command.pid;
    return ApplyKernelProcessFilter(session.instance, options.kernelPids, commandPid,
                                    options.followForks || commandPid != 0);
}

// Opens the concerns in order, up to the first that fails (which has printed its line).
int OpenConcerns(const KeltraceOptions& options, FacilityAttachment& attachment,
                 KernelSession& session)
{
    int rc = OpenKernelCommand(session.command, options.commandWords);
    if (rc != 0) {
        return rc;
    }
    rc = FindKernelTracing(session.instance);
    if (rc != 0) {
        return rc;
    }
    rc = ReadKernelCatalogOf(session.catalog, session.instance.tracingDir,
                             options.kernelEvents);
    if (rc != 0) {
        return rc;
    }
    rc = ResolveEventNames(options, session);
    if (rc != 0) {
        return rc;
    }
    rc = CreateKernelInstance(session.instance);
    if (rc != 0) {
        return rc;
    }
    rc = SetUpInstance(options, session);
    if (rc != 0) {
        return rc;
    }
    rc = OpenKernelClock(session.clock, session.instance);
    if (rc != 0) {
        return rc;
    }
    rc = OpenKernelFormats(session.formats, session.catalog, session.events);
    if (rc != 0) {
        return rc;
    }
    OpenKernelNames(session.names, session.instance.tracingDir, session.instance.threadGroups);
    rc = OpenKernelStream(session.stream, attachment.stdaSize, session.instance,
                          session.formats, session.names, session.clock);
    if (rc != 0) {
        return rc;
    }
    rc = OpenKernelReaders(session.readers, session.instance, session.formats, session.stream);
    if (rc != 0) {
        return rc;
    }
    OpenKernelLosses(session.losses, session.readers);
    return EnableKernelEvents(session.instance, session.events);
}

} // namespace

int OpenKernelSession(const KeltraceOptions& options, FacilityAttachment& attachment,
                      KernelSession& session)
{
    session = KernelSession{};
    session.readers.stopFd = -1;
    int rc = OpenConcerns(options, attachment, session);
    if (rc != 0) {
        CloseKernelSession(session);
    }
    return rc;
}

void CloseKernelSession(KernelSession& session)
{
    CloseKernelReaders(session.readers);
    CloseKernelLosses(session.losses);
    CloseKernelStream(session.stream);
    CloseKernelNames(session.names);
    CloseKernelFormats(session.formats);
    CloseKernelInstance(session.instance);
    CloseKernelCommand(session.command);
}
