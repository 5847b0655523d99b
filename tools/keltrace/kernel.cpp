// keltrace kernel: reads the chosen kernel tracepoint events from every CPU's ring buffer of
// keltrace's own ftrace instance and writes each as one record into the system trace buffer,
// until --seconds have passed or SIGINT or SIGTERM arrives. The ring buffers are read in passes
// (each drains what is there, oldest first over all CPUs), a short pause apart.
#include "tools/keltrace/kernelsource.h"

#include "tools/keltrace/keltrace.h"
#include "tools/keltrace/report.h"
#include "tracefacility/record.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr uint64_t PASS_PAUSE_NS = 10000000; // between passes; the ring buffers hold far more
constexpr uint64_t CHECK_EVERY = 256;        // events between looks at the clock and signals

volatile sig_atomic_t stopRequested = 0;

void RequestStop(int)
{
    stopRequested = 1;
}

// SIGINT and SIGTERM end the run after the event in progress; without SA_RESTART they also
// cut the pause short.
bool CatchStopSignals()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = RequestStop;
    return sigemptyset(&action.sa_mask) == 0 && sigaction(SIGINT, &action, nullptr) == 0 &&
           sigaction(SIGTERM, &action, nullptr) == 0;
}

// What the reading callback works with.
struct KernelRun {
    KernelSession* session;
    FacilityAttachment* attachment;
    KernelCounts* counts;
    uint64_t deadline;    // monotonic nanoseconds; UINT64_MAX without --seconds
    bool draining;        // the last pass after the events were disabled: read all
    uint8_t payload[TRACE_RECORD_MAX_PAYLOAD];
};

uint64_t MonotonicNow()
{
    struct timespec now;
    // Cannot fail for CLOCK_MONOTONIC with a valid address.
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000 + static_cast<uint64_t>(now.tv_nsec);
}

bool RunIsOver(const KernelRun& run)
{
    return stopRequested != 0 || MonotonicNow() >= run.deadline;
}

// Called by tracefs_iterate_raw_events for each event: format it and write one record.
int TakeKernelEvent(struct tep_event* event, struct tep_record* record, int cpu, void* context)
{
    KernelRun& run = *static_cast<KernelRun*>(context);
    size_t size = FormatKernelPayload(*run.session, event, record, cpu, run.payload);
    run.counts->eventsRead++;
    CountKernelWrite(WriteTraceRecord(*run.attachment, RECORD_KIND_KERNEL, 0, 0, run.payload,
                                      size),
                     *run.attachment, *run.counts);
    // A busy machine can keep a pass going; it ends with the run.
    if (!run.draining && run.counts->eventsRead % CHECK_EVERY == 0 && RunIsOver(run)) {
        return 1;
    }
    return 0;
}

// One pass over all CPUs; false when the library failed for another reason than a signal.
bool ReadKernelPass(KernelRun& run)
{
    LoadKernelCommandNames(*run.session);
    int rc = tracefs_iterate_raw_events(run.session->tep, run.session->instance, nullptr, 0,
                                        TakeKernelEvent, &run);
    WriteKernelLosses(*run.session, *run.attachment, *run.counts);
    return rc == 0 || stopRequested != 0;
}

void PauseBetweenPasses(uint64_t deadline)
{
    uint64_t until = MonotonicNow() + PASS_PAUSE_NS;
    until = until < deadline ? until : deadline;
    struct timespec due;
    due.tv_sec = static_cast<time_t>(until / 1000000000);
    due.tv_nsec = static_cast<long>(until % 1000000000);
    // An early end (a signal) only starts the next look at the flag sooner.
    (void)clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
}

void PrintEventList(const KeltraceOptions& options)
{
    fputs("keltrace: reading kernel events", stdout);
    for (size_t i = 0; i < options.kernelEvents.size(); i++) {
        printf("%s%s", i == 0 ? " " : ", ", options.kernelEvents[i].c_str());
    }
    fputs("\n", stdout);
    fflush(stdout);
}

} // namespace

void CountKernelWrite(FacilityResult result, const FacilityAttachment& attachment,
                      KernelCounts& counts)
{
    if (result == FACILITY_OK) {
        counts.recordsWritten++;
        return;
    }
    if (counts.recordsNotWritten == 0) {
        counts.firstRefusal = result;
        counts.firstRefusalErrno = attachment.lastErrno;
    }
    counts.recordsNotWritten++;
}

int RunKernel(const KeltraceOptions& options)
{
    FacilityAttachment attachment{};
    FacilityResult result = AttachTraceBuffer(attachment);
    if (result != FACILITY_OK) {
        return ReportFailure("write kernel events", result, attachment.lastErrno);
    }
    if (!CatchStopSignals()) {
        DetachTraceBuffer(attachment);
        return ReportFailure("catch SIGINT and SIGTERM", FACILITY_SYSTEM_ERROR, errno);
    }
    KernelSession session;
    int rc = OpenKernelSession(options.kernelEvents, session);
    if (rc != 0) {
        DetachTraceBuffer(attachment);
        return rc;
    }
    PrintEventList(options);

    static KernelRun run; // static: the payload buffer is 8 KiB
    KernelCounts counts{0, 0, 0, 0, FACILITY_OK, 0};
    run.session = &session;
    run.attachment = &attachment;
    run.counts = &counts;
    run.deadline = options.timed ? MonotonicNow() + options.durationNs : UINT64_MAX;
    run.draining = false;
    bool readable = true;
    while (readable && !RunIsOver(run)) {
        readable = ReadKernelPass(run);
        if (readable && !RunIsOver(run)) {
            PauseBetweenPasses(run.deadline);
        }
    }
    // What the kernel recorded until the events were disabled is still taken.
    StopKernelEvents(session);
    run.draining = true;
    readable = readable && ReadKernelPass(run);
    CloseKernelSession(session);
    DetachTraceBuffer(attachment);

    printf("keltrace: read %llu events, wrote %llu records, kernel lost %llu events",
           static_cast<unsigned long long>(counts.eventsRead),
           static_cast<unsigned long long>(counts.recordsWritten),
           static_cast<unsigned long long>(counts.eventsLost));
    if (counts.recordsNotWritten != 0) {
        printf(", could not write %llu records",
               static_cast<unsigned long long>(counts.recordsNotWritten));
    }
    fputs("\n", stdout);
    fflush(stdout);
    if (counts.recordsNotWritten != 0) {
        return ReportFailure("write kernel records", counts.firstRefusal,
                             counts.firstRefusalErrno);
    }
    if (!readable) {
        fputs("keltrace: cannot read the kernel's ring buffers\n", stderr);
        fflush(stderr);
        return KELTRACE_FAILED;
    }
    return 0;
}
