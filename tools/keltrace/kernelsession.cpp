// The kernel session: its concerns opened one after the other, and closed in the reverse order
// on every way out. The ring buffers are closed before the instance, since an instance with
// open files cannot be removed.
#include "tools/keltrace/kernelsession.h"

namespace {

// Opens the concerns in order, up to the first that fails (which has printed its line).
int OpenConcerns(const std::vector<std::string>& events, FacilityAttachment& attachment,
                 KernelSession& session)
{
    int rc = OpenKernelInstance(session.instance);
    if (rc != 0) {
        return rc;
    }
    rc = OpenKernelClock(session.clock, session.instance);
    if (rc != 0) {
        return rc;
    }
    rc = OpenKernelFormats(session.formats, events);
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
    return EnableKernelEvents(session.instance, events);
}

} // namespace

int OpenKernelSession(const std::vector<std::string>& events, FacilityAttachment& attachment,
                      KernelSession& session)
{
    session = KernelSession{};
    session.readers.stopFd = -1;
    int rc = OpenConcerns(events, attachment, session);
    if (rc != 0) {
        CloseKernelSession(session);
    }
    return rc;
}

void CloseKernelSession(KernelSession& session)
{
    CloseKernelReaders(session.readers);
    CloseKernelStream(session.stream);
    CloseKernelNames(session.names);
    CloseKernelFormats(session.formats);
    CloseKernelInstance(session.instance);
}
