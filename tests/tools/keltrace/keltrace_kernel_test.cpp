// keltrace kernel as a user runs it: kernel tracepoint events read into the system trace buffer
// while a known workload switches context, the ftrace instance gone afterwards, and each
// failure with its one line and exit status.
#include "tests/support/kerneltracing.h"
#include "tests/support/pingpong.h"
#include "tests/support/runprogram.h"
#include "tests/support/startprogram.h"
#include "tests/tracefacility/buffertest.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

const std::string INSTANCES_DIR = std::string(TRACEFS_DIR) + "/instances";

// One kernel record's payload, taken apart as a formatter would.
struct KernelEvent {
    bool sound;        // the lengths fill the payload exactly
    uint64_t time;     // nanoseconds since 1970
    uint32_t pid;
    uint16_t cpu;
    uint16_t flags;
    std::string comm;
    std::string name;
    std::string fields;
};

KernelEvent DecodeKernelPayload(const std::string& payload)
{
    KernelEvent event{false, 0, 0, 0, 0, "", "", ""};
    const char* bytes = payload.data();
    size_t size = payload.size();
    if (size < 18) {
        return event;
    }
    memcpy(&event.time, bytes, 8);
    memcpy(&event.pid, bytes + 8, 4);
    memcpy(&event.cpu, bytes + 12, 2);
    memcpy(&event.flags, bytes + 14, 2);
    size_t at = 16;
    for (std::string* text : {&event.comm, &event.name}) {
        uint16_t length = 0;
        if (at + 2 > size) {
            return event;
        }
        memcpy(&length, bytes + at, 2);
        at += 2;
        if (at + length > size) {
            return event;
        }
        text->assign(bytes + at, length);
        at += length;
    }
    event.fields.assign(bytes + at, size - at);
    event.sound = true;
    return event;
}

// A kernel event format record's payload: long size, flags, system, the format text.
struct KernelFormat {
    bool sound;
    uint8_t longSize;
    std::string system;
    std::string text;
};

KernelFormat DecodeFormatPayload(const std::string& payload)
{
    KernelFormat format{false, 0, "", ""};
    uint16_t systemLength = 0;
    if (payload.size() < 4) {
        return format;
    }
    format.longSize = static_cast<uint8_t>(payload[0]);
    memcpy(&systemLength, payload.data() + 2, 2);
    if (payload.size() < 4u + systemLength) {
        return format;
    }
    format.system = payload.substr(4, systemLength);
    format.text = payload.substr(4u + systemLength);
    format.sound = true;
    return format;
}

// The offset of the field `name` that the format text gives ("field:TYPE NAME;\toffset:N;"),
// or -1.
int FieldOffset(const std::string& format, const std::string& name)
{
    size_t at = format.find(" " + name + ";\toffset:");
    if (at == std::string::npos) {
        return -1;
    }
    return atoi(format.c_str() + at + name.size() + 10);
}

uint64_t WallNanoseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// The ftrace instances whose names begin with "keltrace-".
std::vector<std::string> KeltraceInstances()
{
    std::vector<std::string> names;
    DIR* directory = opendir(INSTANCES_DIR.c_str());
    if (directory == nullptr) {
        return names;
    }
    while (struct dirent* entry = readdir(directory)) {
        if (strncmp(entry->d_name, "keltrace-", 9) == 0) {
            names.push_back(entry->d_name);
        }
    }
    closedir(directory);
    return names;
}

// Whether the instance `name` (keltrace-PID) outlived its process: a run removes its own
// before it ends, so such an instance was left behind.
bool IsLeftBehind(const std::string& name)
{
    long pid = atol(name.c_str() + 9);
    return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool InstanceExists(pid_t pid)
{
    std::string path = INSTANCES_DIR + "/keltrace-" + std::to_string(pid);
    return access(path.c_str(), F_OK) == 0;
}

// "keltrace: read N events, wrote W records, kernel lost L events": W, or -1 when the line is
// not that.
long long WrittenInSummary(const std::string& line, unsigned long long* read,
                           unsigned long long* lost)
{
    unsigned long long written = 0;
    if (sscanf(line.c_str(), "keltrace: read %llu events, wrote %llu records, kernel lost %llu "
                             "events", read, &written, lost) != 3) {
        return -1;
    }
    return static_cast<long long>(written);
}

// The tests that need root and tracefs skip without them (under CI as root they fail).
class KeltraceKernel : public SystemTraceBufferTest {
protected:
    void SetUp() override
    {
        SystemTraceBufferTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        REQUIRE_KERNEL_TRACING();
    }
};

TEST_F(KeltraceKernel, RecordsContextSwitchesWithWallClockTimes)
{
    ASSERT_EQ(RunProgram(StagedProgram("keltrace"), {"on"}).exitStatus, 0);
    uint64_t windowStart = WallNanoseconds();
    StartedProgram keltrace;
    StartProgram(keltrace, StagedProgram("keltrace"),
                 {"kernel", "-e", "sched:sched_switch", "--seconds", "1"});
    ASSERT_EQ(ReadLine(keltrace), "keltrace: reading kernel events sched:sched_switch");
    EXPECT_TRUE(InstanceExists(keltrace.pid));
    pid_t keltracePid = keltrace.pid;

    // Copies the area over and over, as the spooler does, so that few records are overwritten.
    std::vector<DecodedRecord> records;
    uint64_t overwritten = 0;
    std::atomic<bool> finished{false};
    std::thread copier([&]() {
        FacilityAttachment copying{};
        std::vector<uint8_t> copy(FACILITY_DEFAULT_STDA_SIZE);
        bool last = false;
        while (!last) {
            last = finished.load();
            FacilityResult result = CopyTraceArea(copying, copy.data(), copy.size());
            EXPECT_EQ(result, FACILITY_OK);
            if (result != FACILITY_OK) {
                break;
            }
            overwritten += HeaderOf(copy).overwritten;
            for (const DecodedRecord& record : DecodeStda(copy)) {
                records.push_back(record);
            }
        }
        DetachTraceBuffer(copying);
    });
    pid_t child = PingPong(3000);
    EXPECT_GT(child, 0) << "the ping-pong ran";
    std::string rest;
    int status = FinishProgram(keltrace, &rest);
    finished = true;
    copier.join();
    uint64_t windowEnd = WallNanoseconds();

    EXPECT_EQ(status, 0) << rest;
    unsigned long long read = 0;
    unsigned long long lost = 0;
    long long written = WrittenInSummary(rest.substr(0, rest.find('\n')), &read, &lost);
    ASSERT_GE(written, 0) << rest;
    EXPECT_EQ(rest.find('\n'), rest.size() - 1) << "one line at the end: " << rest;
    EXPECT_GE(read, 6000u) << "the ping-pong alone switches 6000 times";
    EXPECT_EQ(static_cast<uint64_t>(written), Status().recordsWritten);
    EXPECT_EQ(records.size() + overwritten, static_cast<uint64_t>(written));
    if (overwritten == 0) {
        EXPECT_TRUE(AreSequencesConsecutive(records));
    }
    EXPECT_FALSE(InstanceExists(keltracePid)) << "the instance is removed at the end";

    uint64_t kernelRecords = 0;
    uint64_t lossCounted = 0;
    std::map<uint16_t, KernelFormat> formats; // by event id
    std::map<uint16_t, uint64_t> lastTimeOfCpu;
    std::set<uint32_t> pids;
    std::string ownComm;
    std::ifstream("/proc/self/comm") >> ownComm;
    unsigned cpus = std::thread::hardware_concurrency();
    for (const DecodedRecord& record : records) {
        if (record.header.kind == RECORD_KIND_LOSS) {
            uint64_t count = 0;
            ASSERT_EQ(record.payload.size(), 8u);
            memcpy(&count, record.payload.data(), 8);
            EXPECT_EQ(record.header.major, 1u);
            lossCounted += count;
            continue;
        }
        if (record.header.kind == RECORD_KIND_KERNEL_FORMAT) {
            KernelFormat format = DecodeFormatPayload(record.payload);
            ASSERT_TRUE(format.sound);
            EXPECT_EQ(format.longSize, sizeof(long));
            EXPECT_EQ(format.system, "sched");
            EXPECT_EQ(format.text.rfind("name: sched_switch\nID: " +
                                            std::to_string(record.header.major) + "\n", 0),
                      0u) << format.text;
            formats[record.header.major] = format;
            continue;
        }
        ASSERT_EQ(record.header.kind, RECORD_KIND_KERNEL);
        kernelRecords++;
        KernelEvent event = DecodeKernelPayload(record.payload);
        ASSERT_TRUE(event.sound) << record.payload.size();
        EXPECT_EQ(event.name, "sched:sched_switch");
        EXPECT_EQ(event.flags, 2u) << "the event's data, kept raw";
        EXPECT_FALSE(event.comm.empty());
        // The data begins with the event's id, whose format came before it.
        uint16_t id = 0;
        ASSERT_GE(event.fields.size(), 8u);
        memcpy(&id, event.fields.data(), 2);
        auto format = formats.find(id);
        if (overwritten == 0) {
            ASSERT_NE(format, formats.end()) << "the format of event " << id << " comes first";
        }
        if (format != formats.end()) {
            int prevPid = FieldOffset(format->second.text, "prev_pid");
            ASSERT_GE(prevPid, 8) << format->second.text;
            ASSERT_GE(event.fields.size(), static_cast<size_t>(prevPid) + 4);
            uint32_t recordedPid = 0;
            memcpy(&recordedPid, event.fields.data() + prevPid, 4);
            EXPECT_EQ(recordedPid, event.pid) << "the task switched out is the event's task";
        }
        EXPECT_LT(event.cpu, cpus);
        EXPECT_GE(event.time, windowStart);
        EXPECT_LE(event.time, record.header.timestamp) << "written after it happened";
        EXPECT_LE(record.header.timestamp, windowEnd);
        EXPECT_GE(event.time, lastTimeOfCpu[event.cpu]) << "CPU " << event.cpu;
        lastTimeOfCpu[event.cpu] = event.time;
        pids.insert(event.pid);
        if (event.pid == static_cast<uint32_t>(child)) {
            EXPECT_EQ(event.comm, ownComm) << "the child has its parent's name";
        }
    }
    EXPECT_GT(kernelRecords, 0u);
    EXPECT_EQ(lossCounted, lost);
    EXPECT_EQ(pids.count(static_cast<uint32_t>(child)), 1u) << "the ping-pong child switched";
    EXPECT_EQ(pids.count(static_cast<uint32_t>(getpid())), 1u) << "and so did this process";
}

// SIGTERM, SIGHUP (the terminal gone) and SIGINT each end the run in order: the last line,
// exit 0, and the instance removed.
TEST_F(KeltraceKernel, StopSignalsEndTheRunAndRemoveTheInstance)
{
    ASSERT_EQ(RunProgram(StagedProgram("keltrace"), {"on"}).exitStatus, 0);
    for (int signalNumber : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(signalNumber));
        StartedProgram keltrace;
        StartProgram(keltrace, StagedProgram("keltrace"), {"kernel", "-e", "sched"});
        ASSERT_EQ(ReadLine(keltrace), "keltrace: reading kernel events sched");
        pid_t keltracePid = keltrace.pid;
        EXPECT_TRUE(InstanceExists(keltracePid));
        ASSERT_EQ(kill(keltrace.pid, signalNumber), 0);
        std::string rest;
        EXPECT_EQ(FinishProgram(keltrace, &rest), 0) << rest;
        unsigned long long read = 0;
        unsigned long long lost = 0;
        EXPECT_GE(WrittenInSummary(rest, &read, &lost), 0) << rest;
        EXPECT_FALSE(InstanceExists(keltracePid));
    }
}

// Records that the buffer refuses, once it was removed under the run, are counted in the last
// line; the run ends with the reason of the first refusal, exit 1, and the instance removed.
TEST_F(KeltraceKernel, RecordsRefusedByARemovedBufferAreCountedAndTheRunFails)
{
    ASSERT_EQ(RunProgram(StagedProgram("keltrace"), {"on"}).exitStatus, 0);
    StartedProgram keltrace;
    StartProgram(keltrace, StagedProgram("keltrace"), {"kernel", "-e", "sched:sched_switch"});
    ASSERT_EQ(ReadLine(keltrace), "keltrace: reading kernel events sched:sched_switch");
    pid_t keltracePid = keltrace.pid;
    ASSERT_EQ(RunProgram(StagedProgram("keltrace"), {"off"}).exitStatus, 0);
    // Switches after the removal, which the run reads at the latest in its last pass.
    EXPECT_GT(PingPong(200), 0);
    ASSERT_EQ(kill(keltrace.pid, SIGTERM), 0);
    std::string rest;
    EXPECT_EQ(FinishProgram(keltrace, &rest), 1) << rest;

    unsigned long long read = 0;
    unsigned long long written = 0;
    unsigned long long lost = 0;
    unsigned long long refused = 0;
    int consumed = 0;
    ASSERT_EQ(sscanf(rest.c_str(), "keltrace: read %llu events, wrote %llu records, kernel lost "
                                   "%llu events, could not write %llu records\n%n",
                     &read, &written, &lost, &refused, &consumed), 4) << rest;
    EXPECT_GT(refused, 0u);
    EXPECT_GE(read + lost, 400u) << "the ping-pong switched 400 times";
    EXPECT_EQ(rest.substr(static_cast<size_t>(consumed)),
              "keltrace: cannot write kernel records: no system trace buffer is defined\n");
    EXPECT_FALSE(InstanceExists(keltracePid)) << "the instance is removed at the end";
}

// Ftrace instances made by the test under chosen names, removed when it ends, also when it
// fails.
struct PlantedInstances {
    std::vector<std::string> names;
    PlantedInstances() = default;
    PlantedInstances(const PlantedInstances&) = delete;
    PlantedInstances& operator=(const PlantedInstances&) = delete;
    ~PlantedInstances()
    {
        for (const std::string& name : names) {
            rmdir((std::string(INSTANCES_DIR) + "/" + name).c_str());
        }
    }
};

bool NamedInstanceExists(const std::string& name)
{
    return access((std::string(INSTANCES_DIR) + "/" + name).c_str(), F_OK) == 0;
}

// The pid of a child that has ended and been reaped: a process that is gone.
pid_t PidOfAGoneProcess()
{
    pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

// A run killed by SIGKILL leaves its instance (nothing can remove it then); the next run
// removes it and every keltrace-PID instance whose process is gone, and leaves alone the
// instance of a live pid and every name not of keltrace's own form.
TEST_F(KeltraceKernel, ARunRemovesTheInstancesOfRunsWhoseProcessIsGone)
{
    ASSERT_EQ(RunProgram(StagedProgram("keltrace"), {"on"}).exitStatus, 0);
    PlantedInstances planted;
    StartedProgram killed;
    StartProgram(killed, StagedProgram("keltrace"), {"kernel", "-e", "sched:sched_switch"});
    ASSERT_EQ(ReadLine(killed), "keltrace: reading kernel events sched:sched_switch");
    std::string killedName = "keltrace-" + std::to_string(killed.pid);
    planted.names.push_back(killedName);
    ASSERT_EQ(kill(killed.pid, SIGKILL), 0);
    std::string rest;
    EXPECT_EQ(FinishProgram(killed, &rest), 128 + SIGKILL);
    ASSERT_TRUE(NamedInstanceExists(killedName)) << "left by the killed run";

    std::string gone = std::to_string(PidOfAGoneProcess());
    struct InstanceCase {
        std::string name;
        bool removed;
    };
    const InstanceCase cases[] = {
        {killedName, true},
        {"keltrace-" + gone, true},
        {"keltrace-" + std::to_string(getpid()), false}, // alive, though no keltrace
        {"keltrace-1", false},                            // init, alive
        {"keltrace-0" + gone, false},                     // not as keltrace writes a pid
        {"keltrace-" + gone + "x", false},
        {"other-keltrace-" + gone, false},
    };
    for (const InstanceCase& c : cases) {
        if (c.name != killedName) {
            ASSERT_EQ(mkdir((std::string(INSTANCES_DIR) + "/" + c.name).c_str(), 0755), 0)
                << c.name << ": " << strerror(errno);
            planted.names.push_back(c.name);
        }
    }
    ProgramResult next = RunProgram(StagedProgram("keltrace"),
                                    {"kernel", "-e", "sched:sched_switch", "--seconds", "0.1"});
    EXPECT_EQ(next.exitStatus, 0) << next.errors;
    EXPECT_EQ(next.errors, "");
    for (const InstanceCase& c : cases) {
        EXPECT_EQ(NamedInstanceExists(c.name), !c.removed) << c.name;
    }
}

// A failure: what is set up, the command line, the user, the line on standard error and the
// exit status.
struct FailureCase {
    const char* what;
    bool defineBuffer;      // keltrace on --group nogroup first
    bool needsRoot;         // the case is about tracefs: skipped without root and tracefs
    bool asNobody;          // run as uid and gid 65534 through setpriv
    std::vector<std::string> arguments;
    std::string errorLine;  // the whole of standard error
    int exitStatus;
};

using KeltraceKernelFailure = SystemTraceBufferTest;

TEST_F(KeltraceKernelFailure, EachFailurePrintsOneLineAndLeavesNoInstance)
{
    const FailureCase cases[] = {
        {"no buffer", false, false, false,
         {"kernel", "-e", "sched:sched_switch", "--seconds", "1"},
         "keltrace: cannot write kernel events: no system trace buffer is defined\n", 1},
        {"malformed name", true, false, false, {"kernel", "-e", "sched:"},
         "keltrace: -e needs SYSTEM:EVENT or SYSTEM, such as sched:sched_switch: 'sched:' (see "
         "'keltrace --help')\n", 2},
        {"no -e", true, false, false, {"kernel", "--seconds", "1"},
         "keltrace: kernel needs at least one -e SYSTEM:EVENT (see 'keltrace --help')\n", 2},
        {"unknown event", true, true, false,
         {"kernel", "-e", "sched:sched_switch", "-e", "sched:no_such_event", "--seconds", "1"},
         "keltrace: no kernel event 'sched:no_such_event', nor one near it (see 'keltrace "
         "list')\n", 2},
        {"unknown system", true, true, false, {"kernel", "-e", "no_such_system"},
         "keltrace: no kernel event or system 'no_such_system', nor one near it (see "
         "'keltrace list')\n", 2},
        {"unprivileged", true, true, true, {"kernel", "-e", "sched:sched_switch"},
         "keltrace: cannot use the kernel's tracing (tracefs): Permission denied\n", 1},
    };
    std::string tracingMissing = PrepareKernelTracing();
    ASSERT_FALSE(!tracingMissing.empty() && SkipIsFailure())
        << "the cases about tracefs cannot run under CI as root: " << tracingMissing;
    bool tracing = tracingMissing.empty();
    for (const FailureCase& failure : cases) {
        SCOPED_TRACE(failure.what);
        if (failure.needsRoot && !tracing) {
            continue;
        }
        if (failure.defineBuffer) {
            ASSERT_EQ(RunProgram(StagedProgram("keltrace"), {"on", "--group", "nogroup"})
                          .exitStatus, 0);
        }
        std::vector<std::string> arguments = failure.arguments;
        std::string program = StagedProgram("keltrace");
        if (failure.asNobody) {
            arguments.insert(arguments.begin(), {"--reuid=65534", "--regid=65534",
                                                 "--clear-groups", program});
            program = "/usr/bin/setpriv";
        }
        // Instances of other keltrace runs on the machine (other tests among them) come and
        // go meanwhile; this run, ended, must have left none.
        std::vector<std::string> before = KeltraceInstances();
        ProgramResult result = RunProgram(program, arguments);
        EXPECT_EQ(result.exitStatus, failure.exitStatus);
        EXPECT_EQ(result.errors, failure.errorLine);
        EXPECT_EQ(result.output, "");
        for (const std::string& name : KeltraceInstances()) {
            if (std::find(before.begin(), before.end(), name) == before.end()) {
                EXPECT_FALSE(IsLeftBehind(name)) << name;
            }
        }
        if (failure.defineBuffer) {
            ASSERT_EQ(RunProgram(StagedProgram("keltrace"), {"off"}).exitStatus, 0);
        }
    }
}

} // namespace
