// keltrace kernel: reads the chosen kernel tracepoint events from every CPU's ring buffer of
// keltrace's own ftrace instance and writes each as one record into the system trace buffer,
// until --seconds have passed, SIGINT, SIGTERM or SIGHUP arrives, or the command traced ends.
// The ring buffers are read in passes (each drains what is there, oldest first over all CPUs,
// and hands it to the facility in large batches), a short pause apart.
#include "tools/keltrace/keltrace.h"

#include "tools/keltrace/kernelpayload.h"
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

// Between passes: long enough that reading seldom disturbs the traced work, and shortened
// while a CPU filled a quarter of its ring buffer in one pass, so that none overruns.
constexpr uint64_t PASS_PAUSE_NS = 30000000;
constexpr uint64_t BUSY_PASS_PAUSE_NS = 5000000;
constexpr uint64_t CHECK_EVERY = 256;        // events between looks at the clock and signals

// What one run works with.
struct KernelRun {
    KernelSession* session;
    uint64_t deadline;    // monotonic nanoseconds; UINT64_MAX without --seconds
    bool draining;        // the last pass after the events were disabled: read all
};

bool RunIsOver(const KernelRun& run)
{
    return StopRequested() || MonotonicNanoseconds() >= run.deadline ||
           KernelCommandEnded(run.session->command);
}

// One pass: every CPU's ring buffer read until it holds nothing more, the events of all CPUs
// taken oldest first, then the losses seen so far; the batch is written at the end. False when
// a ring buffer could not be read.
bool ReadKernelPass(KernelRun& run)
{
    KernelSession& session = *run.session;
    RenewKernelNames(session.names);
    std::vector<KernelCpuReader*> ready;
    for (KernelCpuReader& cpu : session.readers.cpus) {
        cpu.pagesInPass = 0;
        if (cpu.data != nullptr || NextKernelEvent(session.readers, cpu)) {
            ready.push_back(&cpu);
        }
    }
    uint64_t taken = 0;
    while (!ready.empty()) {
        size_t oldest = 0;
        for (size_t i = 1; i < ready.size(); i++) {
            if (ready[i]->time < ready[oldest]->time) {
                oldest = i;
            }
        }
        KernelCpuReader& cpu = *ready[oldest];
        AddKernelEvent(session, cpu);
        if (!NextKernelEvent(session.readers, cpu)) {
            ready[oldest] = ready.back();
            ready.pop_back();
        }
        // A busy machine can keep a pass going; it ends with the run.
        if (!run.draining && ++taken % CHECK_EVERY == 0 && RunIsOver(run)) {
            break;
        }
    }
    AddKernelLosses(session.readers, session.instance, session.batch, run.draining);
    WriteKernelBatch(session.batch);
    return !session.readers.readFailed;
}

void PauseBetweenPasses(const KernelSession& session, uint64_t deadline)
{
    uint64_t fullest = 0;
    for (const KernelCpuReader& cpu : session.readers.cpus) {
        uint64_t bytes = cpu.pagesInPass * static_cast<uint64_t>(cpu.page.size());
        fullest = bytes > fullest ? bytes : fullest;
    }
    bool busy = fullest * 4 >= session.instance.cpuBufferBytes;
    uint64_t until = MonotonicNanoseconds() + (busy ? BUSY_PASS_PAUSE_NS : PASS_PAUSE_NS);
    until = until < deadline ? until : deadline;
    struct timespec due;
    due.tv_sec = static_cast<time_t>(until / 1000000000);
    due.tv_nsec = static_cast<long>(until % 1000000000);
    // An early end (a signal) only starts the next look at the flag sooner.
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

// Prints the run's last line, and the line of a failure when records were refused or a ring
// buffer could not be read; the exit status.
int ReportKernelRun(const KernelSession& session, bool readable)
{
    const KernelBatch& batch = session.batch;
    printf("keltrace: read %llu events, wrote %llu records, kernel lost %llu events",
           static_cast<unsigned long long>(session.readers.eventsRead),
           static_cast<unsigned long long>(batch.recordsWritten),
           static_cast<unsigned long long>(session.readers.eventsLost));
    if (batch.recordsNotWritten != 0) {
        printf(", could not write %llu records",
               static_cast<unsigned long long>(batch.recordsNotWritten));
    }
    fputs("\n", stdout);
    FlushStandardOutput();
    if (batch.recordsNotWritten != 0) {
        return ReportFailure("write kernel records", batch.firstRefusal, batch.firstRefusalErrno);
    }
    if (!readable) {
        fprintf(stderr, "keltrace: cannot read the kernel's ring buffers: %s\n",
                strerror(session.readers.readErrno));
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
    PrintEventList(session.events);
    ReleaseKernelCommand(session.command);

    KernelRun run;
    run.session = &session;
    run.deadline = options.timed ? MonotonicNanoseconds() + options.durationNs : UINT64_MAX;
    run.draining = false;
    bool readable = true;
    while (readable && !RunIsOver(run)) {
        readable = ReadKernelPass(run);
        if (readable && !RunIsOver(run)) {
            PauseBetweenPasses(session, run.deadline);
        }
    }
    // What the kernel recorded until the events were disabled is still taken.
    DisableKernelEvents(session.instance);
    run.draining = true;
    readable = readable && ReadKernelPass(run);
    CloseKernelSession(session);
    DetachTraceBuffer(attachment);
    return KernelCommandStatus(session.command, ReportKernelRun(session, readable));
}
