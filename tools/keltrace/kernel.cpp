// keltrace kernel: the pages of every CPU's ring buffer of keltrace's own ftrace instance,
// written whole into the system trace buffer by a reader thread per CPU (kernelreader.h), until
// --seconds have passed, SIGINT, SIGTERM or SIGHUP arrives, or the command traced ends. The
// main thread only watches:
// the end of the run, a reader's failure, and the kernel's counts of lost events. At the end
// the events are disabled, every reader reads what is left, and the instance is removed.
#include "tools/keltrace/keltrace.h"

#include "tools/keltrace/kernelnamepace.h"
#include "tools/keltrace/kernelsession.h"
#include "tools/keltrace/report.h"
#include "tools/keltrace/stopsignals.h"
#include "tracefacility/clock.h"
#include "tracefile/record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// How often the main thread looks at the run: its end, the readers, the losses. A stop signal
// cuts the wait short.
constexpr uint64_t WATCH_STEP_NS = 50000000;

void WaitUntil(uint64_t until)
{
    struct timespec due;
    due.tv_sec = static_cast<time_t>(until / 1000000000);
    due.tv_nsec = static_cast<long>(until % 1000000000);
    // An early end (a signal) only starts the next look sooner.
    (void)clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
}

void PrintEventList(const std::vector<std::string>& events)
{
    fputs("keltrace: reading kernel events", stdout);
    for (size_t i = 0; i < events.size(); i++) {
        printf("%s%s", i == 0 ? " " : ", ", events[i].c_str());
    }
    fputs("\n", stdout);
    FlushStandardOutput();
}

uint64_t EventsRead(const KernelReaders& readers)
{
    uint64_t events = 0;
    for (size_t i = 0; i < readers.count; i++) {
        events += readers.readers[i].eventsRead;
    }
    return events;
}

// Prints the run's last line, and the line of a failure when records were refused or a ring
// buffer could not be read; the exit status.
int ReportKernelRun(const KernelSession& session)
{
    const KernelStream& stream = session.stream;
    printf("keltrace: read %llu events, wrote %llu records, kernel lost %llu events",
           static_cast<unsigned long long>(EventsRead(session.readers)),
           static_cast<unsigned long long>(stream.recordsWritten),
           static_cast<unsigned long long>(session.losses.eventsLost));
    if (stream.recordsNotWritten != 0) {
        printf(", could not write %llu records",
               static_cast<unsigned long long>(stream.recordsNotWritten));
    }
    fputs("\n", stdout);
    FlushStandardOutput();
    if (stream.recordsNotWritten != 0) {
        return ReportFailure("write kernel records", stream.firstRefusal,
                             stream.firstRefusalErrno);
    }
    int error = 0;
    if (KernelReadFailed(session.readers, &error)) {
        fprintf(stderr, "keltrace: cannot read the kernel's ring buffers: %s\n",
                strerror(error));
        fflush(stderr);
        return KELTRACE_FAILED;
    }
    return 0;
}

} // namespace

int RunKernel(const KeltraceOptions& options)
{
    FacilityAttachment attachment{};
    FacilityResult result = AttachTraceBuffer(attachment);
    if (result != FACILITY_OK) {
        return ReportBufferFailure("write kernel events", result, attachment);
    }
    if (!CatchStopSignals()) {
        DetachTraceBuffer(attachment);
        return ReportFailure("catch SIGINT, SIGTERM and SIGHUP", FACILITY_SYSTEM_ERROR, errno);
    }
    KernelSession session;
    int rc = OpenKernelSession(options, attachment, session);
    if (rc != 0) {
        DetachTraceBuffer(attachment);
        return rc;
    }
    rc = StartKernelReaders(session.readers);
    if (rc != 0) {
        CloseKernelSession(session);
        DetachTraceBuffer(attachment);
        return rc;
    }
    PrintEventList(session.events);
    ReleaseKernelCommand(session.command);

    uint64_t deadline = options.timed ? MonotonicNanoseconds() + options.durationNs : UINT64_MAX;
    uint64_t namesReadAt = MonotonicNanoseconds();
    uint64_t namesRefreshedAt = namesReadAt;
    uint64_t namesGap = KERNEL_NAMES_RENEW_NS;
    KernelNamePace pace;
    OpenKernelNamePace(pace, namesReadAt);
    int error = 0;
    while (!StopRequested() && !KernelReadFailed(session.readers, &error) &&
           !KernelCommandEnded(session.command)) {
        uint64_t now = MonotonicNanoseconds();
        if (now >= deadline) {
            break;
        }
        WriteKernelLosses(session.losses, session.readers, session.instance, session.stream,
                          attachment, false);
        if (now - namesReadAt >= namesGap) {
            bool refresh = now - namesRefreshedAt >= KERNEL_NAMES_REFRESH_NS;
            namesGap = NextKernelNamesLook(pace, session.names.commands.lines.size(), now);
            bool threadGroups = refresh && TakeKernelThreadGroupsDue(pace);
            RenewKernelStreamNames(session.stream, attachment, refresh, threadGroups);
            namesReadAt = now;
            namesRefreshedAt = refresh ? now : namesRefreshedAt;
        }
        uint64_t step = now + WATCH_STEP_NS;
        WaitUntil(step < deadline ? step : deadline);
    }
    // What the kernel recorded until the events were disabled is still taken: each reader
    // drains its ring buffer before it ends.
    DisableKernelEvents(session.instance);
    StopKernelReaders(session.readers);
    // The processes of the last pages that the tables did not name yet, or named after an
    // earlier process of the same pid.
    RenewKernelStreamNames(session.stream, attachment, true, false);
    WriteKernelLosses(session.losses, session.readers, session.instance, session.stream,
                      attachment, true);
    NoteKernelReadUpTo(session.stream, attachment, 0, MonotonicNanoseconds(), true);
    CloseKernelSession(session);
    DetachTraceBuffer(attachment);
    return KernelCommandStatus(session.command, ReportKernelRun(session));
}
