// keltrace's ftrace instance: made for one run, so that other tracing on the machine is left
// as it is, and removed when the run ends; the instances of runs that were killed are removed
// before it is made. Only event tracing is touched: no tracer is set and
// the function tracer's files are never written.
#include "tools/keltrace/kernelsource.h"

#include "tools/keltrace/keltrace.h"
#include "tools/keltrace/kernelinstances.h"
#include "tracefacility/clock.h"
#include "tracefile/record.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

// The names cached are looked up again this often.
constexpr uint64_t COMM_RECHECK_NS = 100000000;
// Each CPU's counts of lost events are read at most this often while the run goes on.
constexpr uint64_t LOSS_READ_NS = 100000000;

// Prints the one line for tracefs that cannot be used and returns KELTRACE_FAILED.
int ReportTracingFailure(const char* reason)
{
    fprintf(stderr, "keltrace: cannot use the kernel's tracing (tracefs): %s\n", reason);
    fflush(stderr);
    return KELTRACE_FAILED;
}

// Splits SYSTEM:EVENT into its parts; the event is empty for a whole system.
void SplitEventName(const std::string& name, std::string& system, std::string& event)
{
    size_t colon = name.find(':');
    system = name.substr(0, colon);
    event = colon == std::string::npos ? std::string() : name.substr(colon + 1);
}

// Parses the number behind "label: " in a per-CPU stats file; 0 when it is not there.
uint64_t StatsNumber(const char* stats, const char* label)
{
    const char* at = strstr(stats, label);
    if (at == nullptr) {
        return 0;
    }
    return strtoull(at + strlen(label), nullptr, 10);
}

// Opens the CPU's raw ring buffer for reading without blocking; a CPU that is not there (no
// per_cpu directory) is left out. False when one that is there cannot be opened.
bool OpenCpuReader(KernelSession& session, int cpu)
{
    char directory[48];
    snprintf(directory, sizeof directory, "per_cpu/cpu%d", cpu);
    if (!tracefs_dir_exists(session.instance, directory)) {
        return true;
    }
    KernelCpuReader reader{cpu, nullptr, nullptr, {}, nullptr, 0, 0, 0};
    reader.reader = tracefs_cpu_open(session.instance, cpu, true);
    if (reader.reader == nullptr) {
        return false;
    }
    reader.parser = tep_kbuffer(session.tep);
    int pageSize = tracefs_cpu_read_size(reader.reader);
    if (reader.parser == nullptr || pageSize <= 0) {
        tracefs_cpu_close(reader.reader);
        kbuffer_free(reader.parser);
        errno = ENOMEM;
        return false;
    }
    reader.page.assign(static_cast<size_t>(pageSize), 0);
    session.cpus.push_back(reader);
    return true;
}

} // namespace

int OpenKernelSession(const std::vector<std::string>& events, uint32_t stdaSize,
                      KernelSession& session)
{
    session.instance = nullptr;
    session.tep = nullptr;
    session.cpus.clear();
    session.readFailed = false;
    session.readErrno = 0;
    session.types.clear();
    session.comms.assign(KERNEL_COMM_SLOTS, KernelCommSlot{-1, 0, false, 0, 0, {}});
    session.commGeneration = 0;
    session.commsLoadedAt = 0;
    session.commsCachedAt = 0;
    session.lossesReadAt = 0;
    session.formatRepeatBytes = stdaSize / 2 < KERNEL_FORMAT_REPEAT_BYTES
                                    ? stdaSize / 2
                                    : KERNEL_FORMAT_REPEAT_BYTES;
    session.bytesBuilt = 0;
    session.formatBytesOfTypes = 0;
    // A batch takes at most half the area, so that one batch does not overwrite another
    // before the spooler's copy.
    session.batchLimit = stdaSize / 2 < KERNEL_BATCH_BYTES ? stdaSize / 2 : KERNEL_BATCH_BYTES;
    session.batch.bytes.assign(session.batchLimit, 0);
    session.batch.used = 0;
    session.batch.count = 0;
    // Finds tracefs, mounting it at /sys/kernel/tracing when it is not mounted and may be.
    const char* tracingDir = tracefs_tracing_dir();
    if (tracingDir == nullptr) {
        return ReportTracingFailure("it is not mounted and cannot be mounted");
    }
    // Asked first because the library leaks when it is refused the instance's directory.
    std::string instances = std::string(tracingDir) + "/instances";
    if (access(instances.c_str(), W_OK | X_OK) != 0) {
        return ReportTracingFailure(strerror(errno));
    }
    RemoveStaleInstances(tracingDir);
    char name[32];
    snprintf(name, sizeof name, "keltrace-%ld", static_cast<long>(getpid()));
    errno = 0;
    session.instance = tracefs_instance_create(name);
    if (session.instance == nullptr) {
        return ReportTracingFailure(errno != 0 ? strerror(errno) : "no instance can be made");
    }
    // Event timestamps on CLOCK_MONOTONIC, which turns into wall-clock time by one offset.
    if (tracefs_instance_file_write(session.instance, "trace_clock", "mono") < 0) {
        int error = errno;
        CloseKernelSession(session);
        return ReportTracingFailure(strerror(error));
    }

    std::vector<std::string> systems;
    for (const std::string& requested : events) {
        std::string system;
        std::string event;
        SplitEventName(requested, system, event);
        systems.push_back(system);
    }
    std::vector<const char*> systemNames;
    for (const std::string& system : systems) {
        systemNames.push_back(system.c_str());
    }
    systemNames.push_back(nullptr);
    session.tep = tracefs_local_events_system(nullptr, systemNames.data());
    if (session.tep == nullptr) {
        int error = errno;
        CloseKernelSession(session);
        return ReportTracingFailure(error != 0 ? strerror(error) : "cannot read event formats");
    }

    // The size of CPU 0's ring buffer stands for all (they are made alike); when it cannot be
    // read, the kernel's smallest usual size, which makes the pauses shorter rather than longer.
    ssize_t bufferKb = tracefs_instance_get_buffer_size(session.instance, 0);
    session.cpuBufferBytes = bufferKb > 0 ? static_cast<uint64_t>(bufferKb) * 1024 : 65536;
    long cpus = sysconf(_SC_NPROCESSORS_CONF);
    int cpuCount = cpus > 0 ? static_cast<int>(cpus) : 1;
    session.lostSeen.assign(static_cast<size_t>(cpuCount), 0);
    for (int cpu = 0; cpu < cpuCount; cpu++) {
        if (!OpenCpuReader(session, cpu)) {
            int error = errno;
            CloseKernelSession(session);
            return ReportTracingFailure(strerror(error));
        }
    }

    struct timespec wall;
    struct timespec monotonic;
    // Both clocks cannot fail with valid addresses; read back to back for one offset.
    (void)clock_gettime(CLOCK_REALTIME, &wall);
    (void)clock_gettime(CLOCK_MONOTONIC, &monotonic);
    session.wallOffsetNs = (static_cast<int64_t>(wall.tv_sec) - monotonic.tv_sec) * 1000000000 +
                           (wall.tv_nsec - monotonic.tv_nsec);

    for (const std::string& requested : events) {
        std::string system;
        std::string event;
        SplitEventName(requested, system, event);
        if (tracefs_event_enable(session.instance, system.c_str(),
                                 event.empty() ? nullptr : event.c_str()) != 0) {
            CloseKernelSession(session);
            fprintf(stderr, "keltrace: cannot enable kernel event '%s': no such event\n",
                    requested.c_str());
            fflush(stderr);
            return KELTRACE_FAILED;
        }
    }
    return 0;
}

void StopKernelEvents(KernelSession& session)
{
    if (session.instance != nullptr) {
        // Fails only when no event was enabled, which leaves nothing to stop.
        (void)tracefs_event_disable(session.instance, nullptr, nullptr);
    }
}

void CloseKernelSession(KernelSession& session)
{
    // The ring buffers first: an instance with open files cannot be removed.
    for (KernelCpuReader& cpu : session.cpus) {
        tracefs_cpu_close(cpu.reader);
        kbuffer_free(cpu.parser);
    }
    session.cpus.clear();
    if (session.instance != nullptr) {
        StopKernelEvents(session);
        if (tracefs_instance_destroy(session.instance) != 0) {
            fprintf(stderr, "keltrace: cannot remove the ftrace instance '%s': %s\n",
                    tracefs_instance_get_name(session.instance), strerror(errno));
            fflush(stderr);
        }
        tracefs_instance_free(session.instance);
        session.instance = nullptr;
    }
    if (session.tep != nullptr) {
        tep_free(session.tep);
        session.tep = nullptr;
    }
}

void LoadKernelCommandNames(KernelSession& session)
{
    uint64_t nowNs = MonotonicNanoseconds();
    if (session.commGeneration == 0) {
        // A name that cannot be read is printed as "<...>", as ftrace does.
        (void)tracefs_load_cmdlines(nullptr, session.tep);
        session.commsLoadedAt = nowNs;
        session.commsCachedAt = nowNs;
        session.commGeneration = 1;
        return;
    }
    // Live processes are named from /proc; their cached names are looked up again now and then
    // (exec changes a name). The kernel's saved names are read only for processes that are gone.
    if (nowNs - session.commsCachedAt >= COMM_RECHECK_NS) {
        session.commGeneration++;
        session.commsCachedAt = nowNs;
    }
}

bool ReloadKernelCommandNames(KernelSession& session)
{
    uint64_t nowNs = MonotonicNanoseconds();
    if (nowNs - session.commsLoadedAt < KERNEL_COMM_RELOAD_NS) {
        return false;
    }
    // Fails only without memory or tracefs, which leaves the names as they were.
    (void)tracefs_load_cmdlines(nullptr, session.tep);
    session.commsLoadedAt = nowNs;
    return true;
}

void AddKernelLosses(KernelSession& session, FacilityAttachment& attachment,
                     KernelCounts& counts, bool now)
{
    uint64_t nowNs = MonotonicNanoseconds();
    if (!now && nowNs - session.lossesReadAt < LOSS_READ_NS) {
        return;
    }
    session.lossesReadAt = nowNs;
    for (const KernelCpuReader& reader : session.cpus) {
        char file[48];
        snprintf(file, sizeof file, "per_cpu/cpu%d/stats", reader.cpu);
        char* stats = tracefs_instance_file_read(session.instance, file, nullptr);
        if (stats == nullptr) {
            continue; // a CPU gone offline
        }
        // overrun: overwritten before they were read; dropped events: refused when full.
        uint64_t lost = StatsNumber(stats, "\noverrun: ") + StatsNumber(stats, "dropped events: ");
        free(stats);
        uint64_t& seen = session.lostSeen[static_cast<size_t>(reader.cpu)];
        if (lost <= seen) {
            continue;
        }
        uint64_t newlyLost = lost - seen;
        seen = lost;
        counts.eventsLost += newlyLost;
        LossPayload loss{newlyLost};
        uint8_t* payload = AddBatchRecord(session, attachment, counts, RECORD_KIND_LOSS,
                                          KERNEL_LOSS_MAJOR, static_cast<uint16_t>(reader.cpu),
                                          sizeof loss);
        memcpy(payload, &loss, sizeof loss);
    }
}
