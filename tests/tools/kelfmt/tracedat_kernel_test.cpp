// The writer on the kernel's own pages: a private ftrace instance records the scheduler while
// two processes of the test hand a token back and forth; its pages, read from each CPU's
// trace_pipe_raw, go into a trace-cmd data file with the instance's formats and the kernel's
// process names. libtracecmd reads back every event the pages hold (walked here apart with
// libtraceevent's kbuffer), on its CPU, at its time plus the offset to the wall clock, with the
// workers' name; `trace-cmd report` shows the same events in the same order, without a warning.
#include "tests/support/files.h"
#include "tests/support/kerneltracing.h"
#include "tests/support/runprogram.h"
#include "tests/support/tempdir.h"
#include "tests/tools/kelfmt/tracedatreadback.h"
#include "tools/kelfmt/kelfmt.h"
#include "tools/kelfmt/tracedat.h"

extern "C" {
#include <traceevent/kbuffer.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <glob.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

namespace {

// Records real scheduler events in a private ftrace instance and checks the trace-cmd file made
// from them by two ways of reading it back. One list of raw pages feeds both TraceDatWriter and
// WalkPages, so what the file yields is compared with what the pages themselves hold. The clock is
// set before events start, tracing stops before the pages are read, and a single wall offset goes
// into the file and into the expected times.
constexpr int HAND_OVERS = 300;
const char* const WORKER_NAME = "tdatworker";

// The test's own ftrace instance, removed when the test ends, also when it fails.
struct PrivateInstance {
    std::string path;
    // Only builds the name, with the pid in it to keep concurrent runs apart; the test calls mkdir
    // itself and can assert on the result.
    PrivateInstance()
        : path(std::string(TRACEFS_DIR) + "/instances/kelfmt-tracedat-" +
               std::to_string(getpid()))
    {
    }
    // A copy's destructor would remove the instance while the first object still uses it.
    PrivateInstance(const PrivateInstance&) = delete;
    PrivateInstance& operator=(const PrivateInstance&) = delete;
    ~PrivateInstance()
    {
        WriteWholeFile(path + "/events/enable", "0\n");
        rmdir(path.c_str());
    }
};

// Gives the whole value in one write, since tracefs takes a setting per write; a short or refused
// write returns false. Without O_CREAT, a setting the kernel lacks is a failure too.
bool WriteSetting(const std::string& path, const std::string& value)
{
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool written = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    close(fd);
    return written;
}

// Two processes hand a byte back and forth, so that the scheduler switches to and from them.
void HandTokenBackAndForth()
{
    // `there` carries the token from side 0 to side 1, `back` returns it.
    int there[2];
    int back[2];
    ASSERT_EQ(pipe(there), 0);
    ASSERT_EQ(pipe(back), 0);
    pid_t workers[2];
    for (int side = 0; side < 2; side++) {
        workers[side] = fork();
        ASSERT_GE(workers[side], 0);
        if (workers[side] == 0) {
            prctl(PR_SET_NAME, WORKER_NAME);
            int in = side == 0 ? back[0] : there[0];
            int out = side == 0 ? there[1] : back[1];
            char token = 't';
            for (int i = 0; i < HAND_OVERS; i++) {
                // Side 0 writes and then reads, side 1 reads and then writes. If both read first,
                // both would block for ever. The 300 rounds pass the token 600 times.
                if ((side == 0 && write(out, &token, 1) != 1) || read(in, &token, 1) != 1 ||
                    (side == 1 && write(out, &token, 1) != 1)) {
                    _exit(1);
                }
            }
            // _exit, not return: a child that returned would run the test's destructors and remove
            // the instance its parent still records in.
            _exit(0);
        }
    }
    // Closed only after both forks, because the second worker inherits these descriptors as well.
    for (int fd : {there[0], there[1], back[0], back[1]}) {
        close(fd);
    }
    // Waiting for both workers means their hand-overs are finished before the caller turns tracing
    // off.
    for (pid_t worker : workers) {
        int status = 0;
        ASSERT_EQ(waitpid(worker, &status, 0), worker);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

struct CpuPage {
    uint16_t cpu;
    std::vector<uint8_t> bytes;
};

// Every page each CPU's buffer holds, read the way a reader of raw pages does.
std::vector<CpuPage> ReadPages(const std::string& instance, uint32_t pageSize)
{
    std::vector<CpuPage> pages;
    // Counts up from CPU 0 and stops at the first trace_pipe_raw that does not open, so the number
    // of CPUs need not be known.
    for (uint16_t cpu = 0;; cpu++) {
        std::string path = instance + "/per_cpu/cpu" + std::to_string(cpu) + "/trace_pipe_raw";
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            break;
        }
        std::vector<uint8_t> page(pageSize);
        ssize_t got;
        // Each read takes its page out of the ring buffer, so the pages can be had only once and
        // are kept. O_NONBLOCK makes an empty buffer end the loop instead of waiting for more
        // events.
        while ((got = read(fd, page.data(), pageSize)) > 0) {
            pages.push_back(CpuPage{cpu, std::vector<uint8_t>(page.begin(), page.begin() + got)});
        }
        close(fd);
    }
    return pages;
}

struct WalkedEvent {
    int cpu;
    uint64_t time;
    int pid;
    bool operator<(const WalkedEvent& other) const
    {
        // Orders by the same three fields that == compares, so two lists with the same events
        // become equal once sorted.
        return std::tie(cpu, time, pid) < std::tie(other.cpu, other.time, other.pid);
    }
    bool operator==(const WalkedEvent& other) const
    {
        return std::tie(cpu, time, pid) == std::tie(other.cpu, other.time, other.pid);
    }
};

// The events of the pages as libtraceevent's own page walker finds them.
std::vector<WalkedEvent> WalkPages(const std::vector<CpuPage>& pages, uint64_t offset)
{
    std::vector<WalkedEvent> events;
    // Must agree with the header the test gives the writer: 8-byte longs, little-endian.
    struct kbuffer* walker = kbuffer_alloc(KBUFFER_LSIZE_8, KBUFFER_ENDIAN_LITTLE);
    for (const CpuPage& page : pages) {
        // The walker takes a non-const pointer and reads from it until the page ends, so the copy
        // has to live through the inner loop.
        std::vector<uint8_t> copy(page.bytes);
        kbuffer_load_subbuffer(walker, copy.data());
        unsigned long long time = 0;
        for (void* data = kbuffer_read_event(walker, &time); data != nullptr;
             data = kbuffer_next_event(walker, &time)) {
            int32_t pid = 0;
            // common_pid lies 4 bytes into the event's data. A negative offset, cast to unsigned,
            // still adds correctly by wrapping: time 1000 with offset -400 gives 600.
            memcpy(&pid, static_cast<uint8_t*>(data) + 4, 4);
            events.push_back(WalkedEvent{page.cpu, time + offset, pid});
        }
    }
    kbuffer_free(walker);
    return events;
}

std::vector<TraceDatFormat> InstanceFormats(const std::string& instance,
                                            const std::vector<std::string>& systems)
{
    std::vector<TraceDatFormat> formats;
    for (const std::string& system : systems) {
        glob_t found;
        std::string pattern = instance + "/events/" + system + "/*/format";
        // A system without a match adds nothing; the test asserts afterwards that some format was
        // found.
        if (glob(pattern.c_str(), 0, nullptr, &found) != 0) {
            continue;
        }
        for (size_t i = 0; i < found.gl_pathc; i++) {
            formats.push_back(TraceDatFormat{system, ReadWholeFile(found.gl_pathv[i])});
        }
        globfree(&found);
    }
    return formats;
}

int64_t WallOffsetOfMono()
{
    struct timespec mono;
    struct timespec wall;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &wall);
    // The nanosecond part may be negative: mono 100.9 s and wall 1700000000.1 s give 1699999900 s
    // less 800000000 ns, that is 1699999899200000000. The short gap between the two clock reads
    // does not matter here, as the same offset is used on both sides of the comparison.
    return (static_cast<int64_t>(wall.tv_sec) - mono.tv_sec) * 1000000000 +
           (wall.tv_nsec - mono.tv_nsec);
}

// "[CPU] SECONDS.MICROS:" of each event line of trace-cmd report.
std::vector<std::string> ReportedCpuAndTime(const std::string& report)
{
    std::vector<std::string> lines;
    std::istringstream text(report);
    std::string line;
    while (std::getline(text, line)) {
        size_t open = line.find(" [");
        // The search for the colon starts at the bracket, so a colon in the process name is not
        // taken for the one after the time. Lines without both marks are skipped.
        size_t colon = open == std::string::npos ? open : line.find(": ", open);
        if (open == std::string::npos || colon == std::string::npos || line.rfind("cpus=", 0) == 0) {
            continue;
        }
        std::istringstream fields(line.substr(open + 1, colon - open - 1));
        std::string cpu;
        std::string time;
        fields >> cpu >> time;
        lines.push_back(cpu + " " + time);
    }
    return lines;
}

// As trace-cmd report (and ftrace) print it: to the nearest microsecond.
std::string CpuAndTime(int cpu, uint64_t time)
{
    char text[64];
    // Rounded before the split, so that a carry reaches the seconds: 1999999600 ns on CPU 2
    // becomes 2000000 microseconds and prints as "[002] 2.000000".
    uint64_t micros = (time + 500) / 1000;
    snprintf(text, sizeof text, "[%03d] %llu.%06llu", cpu,
             static_cast<unsigned long long>(micros / 1000000),
             static_cast<unsigned long long>(micros % 1000000));
    return text;
}

TEST(TraceDatKernel, ThePagesOfAnFtraceInstanceReadBackAndReportAsTheKernelWroteThem)
{
    REQUIRE_KERNEL_TRACING();
    PrivateInstance instance;
    ASSERT_EQ(mkdir(instance.path.c_str(), 0755), 0) << strerror(errno);
    uint32_t pageSize = 4096;
    // Pages of 4 KB where the kernel lets a sub-buffer have another size (it refuses a write
    // of the size it has).
    std::string subBuffer = instance.path + "/buffer_subbuf_size_kb";
    if (access(subBuffer.c_str(), F_OK) == 0 && ReadWholeFile(subBuffer) != "4\n") {
        ASSERT_TRUE(WriteSetting(subBuffer, "4\n"));
    }
    ASSERT_TRUE(WriteSetting(instance.path + "/buffer_size_kb", "1024\n"));
    // Set before any event is enabled: changing the clock clears the buffer, and WallOffsetOfMono
    // holds only for times of the monotonic clock.
    ASSERT_TRUE(WriteSetting(instance.path + "/trace_clock", "mono\n"));
    ASSERT_TRUE(WriteSetting(instance.path + "/events/sched/enable", "1\n"));
    HandTokenBackAndForth();
    // Reading the pages causes scheduling of its own; with tracing still on, the buffers would go
    // on filling while they are drained.
    ASSERT_TRUE(WriteSetting(instance.path + "/tracing_on", "0\n"));
    int64_t wallOffset = WallOffsetOfMono();

    std::vector<CpuPage> pages = ReadPages(instance.path, pageSize);
    ASSERT_FALSE(pages.empty());
    TraceDatHeader header{};
    header.longSize = 8;
    header.headerPage = ReadWholeFile(instance.path + "/events/header_page");
    header.formats = InstanceFormats(instance.path, {"sched"});
    // Read from the top tracefs folder, not the instance, and after the workers ran, so that their
    // pids are in it.
    header.commands = ReadWholeFile(std::string(TRACEFS_DIR) + "/saved_cmdlines");
    header.clockName = "mono";
    header.wallOffsetKnown = true;
    header.wallOffset = wallOffset;
    header.cpuCount = static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_CONF));
    ASSERT_FALSE(header.formats.empty());

    std::string dir = MakeTempDir();
    struct RemoveDir {
        std::string path;
        ~RemoveDir() { RemoveTree(path); }
    } removeDir{dir};
    std::string path = dir + "/trace.dat";
    std::string errors;
    OutputSink err;
    InitOutputSink(err, -1, &errors, "standard error");
    TraceDatWriter writer;
    ASSERT_EQ(OpenTraceDat(writer, path.c_str(), err), 0) << errors;
    for (const CpuPage& page : pages) {
        ASSERT_EQ(PutTraceDatPage(writer, page.cpu, pageSize, page.bytes.data(),
                                  static_cast<uint32_t>(page.bytes.size()), err),
                  0);
    }
    // A refused page is counted while PutTraceDatPage still returns 0, so the asserts in the loop
    // would not notice one.
    EXPECT_EQ(writer.pagesRefused, 0u);
    ASSERT_EQ(FinishTraceDat(writer, header, err), 0) << errors;

    ReadBack back = ReadTraceDat(path);
    ASSERT_TRUE(back.opened);
    std::vector<WalkedEvent> walked = WalkPages(pages, static_cast<uint64_t>(wallOffset));
    // Guards the comparison below, which two empty lists would pass.
    ASSERT_GT(walked.size(), static_cast<size_t>(HAND_OVERS));
    std::vector<WalkedEvent> readBack;
    std::vector<uint64_t> lastOfCpu(256, 0);
    size_t byWorkers = 0;
    for (const ReadBackEvent& event : back.events) {
        readBack.push_back(WalkedEvent{event.cpu, event.time, event.pid});
        ASSERT_LT(event.cpu, 256);
        // Checked in the order the file gives, before sorting hides it.
        EXPECT_GE(event.time, lastOfCpu[static_cast<size_t>(event.cpu)]) << "one CPU's order";
        lastOfCpu[static_cast<size_t>(event.cpu)] = event.time;
        EXPECT_EQ(event.name.rfind("sched_", 0), 0u) << event.name;
        if (event.comm == WORKER_NAME) {
            byWorkers++;
        }
    }
    EXPECT_GT(byWorkers, static_cast<size_t>(HAND_OVERS)) << "the workers named by the file";
    // The file's events come merged by time, the walked ones CPU by CPU, so both are sorted before
    // they are compared.
    std::vector<WalkedEvent> sortedBack = readBack;
    std::sort(sortedBack.begin(), sortedBack.end());
    std::sort(walked.begin(), walked.end());
    EXPECT_TRUE(sortedBack == walked) << "read back " << sortedBack.size() << " events, the "
                                      << "pages hold " << walked.size();

    ProgramResult report = RunProgram("/usr/bin/trace-cmd", {"report", path});
    ASSERT_EQ(report.exitStatus, 0) << report.errors;
    EXPECT_EQ(report.errors, "") << "no warning about the file";
    std::vector<std::string> reported = ReportedCpuAndTime(report.output);
    ASSERT_EQ(reported.size(), back.events.size());
    // Uses back.events as read, not the sorted copy, so the order of the report is checked along
    // with its CPUs and times.
    for (size_t i = 0; i < reported.size(); i++) {
        ASSERT_EQ(reported[i], CpuAndTime(back.events[i].cpu, back.events[i].time))
            << "event " << i;
    }
    EXPECT_NE(report.output.find(std::string(WORKER_NAME) + "-"), std::string::npos);
}

} // namespace
