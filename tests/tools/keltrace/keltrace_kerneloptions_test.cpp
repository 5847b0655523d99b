// keltrace kernel's choice of what the kernel records, as a user runs it: keltrace list, an
// event's name alone, -f filters, -P process filters with and without --follow-forks, a
// command traced from its start to its end, -b for the ring buffers, and each failure with its
// one line and exit status. What was kept is read from kelfmt's text of a spooled run, or from
// the instance's own tracefs files while keltrace runs; a ping-pong in the process tree traced
// switches beside a noisy sibling that must not be in the trace.
#include "tests/support/files.h"
#include "tests/support/kerneltracing.h"
#include "tests/support/pingpong.h"
#include "tests/support/runprogram.h"
#include "tests/support/spoolingrun.h"
#include "tests/support/startprogram.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string INSTANCES_DIR = std::string(TRACEFS_DIR) + "/instances";
constexpr int ROUND_TRIPS = 2000;
// A side of the ping-pong mostly sleeps in its read and switches out then, but not at every
// round trip: on another CPU the answer may be there before it reads. Half of them is far
// from none, which is what a filter that dropped its events would leave.
constexpr long SWITCHES_OUT_AT_LEAST = ROUND_TRIPS / 2;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The number behind `label` in `text`, or -1.
long NumberAfter(const std::string& text, const std::string& label)
{
    size_t at = text.find(label);
    return at == std::string::npos ? -1 : atol(text.c_str() + at + label.size());
}

// One event line of kelfmt: "comm-pid [cpu] seconds.micros: name: fields".
struct EventLine {
    bool sound;
    long pid;
    std::string name;
    long prevPid; // sched_switch: the task switched out, -1 for other events
    long nextPid; // and the task switched to
    std::string text;
};

EventLine ParseEventLine(const std::string& line)
{
    EventLine parsed{false, 0, "", -1, -1, line};
    size_t bracket = line.find(" [");
    size_t dash = bracket == std::string::npos ? bracket : line.rfind('-', bracket);
    size_t timeEnd = bracket == std::string::npos ? bracket : line.find(": ", bracket);
    size_t nameEnd = timeEnd == std::string::npos ? timeEnd : line.find(": ", timeEnd + 2);
    if (dash == std::string::npos || nameEnd == std::string::npos) {
        return parsed;
    }
    parsed.pid = atol(line.c_str() + dash + 1);
    parsed.name = line.substr(timeEnd + 2, nameEnd - timeEnd - 2);
    if (parsed.name == "sched_switch") {
        parsed.prevPid = NumberAfter(line, " prev_pid=");
        parsed.nextPid = NumberAfter(line, " next_pid=");
        if (parsed.prevPid < 0 || parsed.nextPid < 0) {
            return parsed;
        }
    }
    parsed.sound = true;
    return parsed;
}

std::string InstanceFile(pid_t keltracePid, const std::string& file)
{
    return ReadWholeFile(INSTANCES_DIR + "/keltrace-" + std::to_string(keltracePid) + "/" + file);
}

bool InstanceExists(pid_t keltracePid)
{
    return access((INSTANCES_DIR + "/keltrace-" + std::to_string(keltracePid)).c_str(), F_OK) ==
           0;
}

// What a run of keltrace gave, with the pid it ran as: tracefs is the machine's, so other
// runs' instances come and go beside it, and only keltrace-PID is this run's.
struct KeltraceRun {
    ProgramResult result;
    pid_t pid;
};

// Runs the staged keltrace with `arguments` and standard input from /dev/null, as RunProgram
// does, and waits for it to end.
KeltraceRun RunKeltrace(const std::vector<std::string>& arguments)
{
    KeltraceRun run{ProgramResult{-1, "", ""}, 0};
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return run;
    }
    std::string program = StagedProgram("keltrace");
    run.pid = fork();
    if (run.pid == 0) {
        ExecInChild(program, arguments, std::string(), open("/dev/null", O_RDONLY), out[1],
                    err[1]);
    }
    close(out[1]);
    close(err[1]);
    struct pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&run.result.output, &run.result.errors};
    int streamsOpen = 2;
    while (streamsOpen > 0) {
        if (poll(streams, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            ADD_FAILURE() << "poll failed";
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (streams[i].fd < 0 || streams[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            ssize_t got = read(streams[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                texts[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(streams[i].fd);
                streams[i].fd = -1;
                streamsOpen--;
            }
        }
    }
    for (const struct pollfd& stream : streams) {
        if (stream.fd >= 0) {
            close(stream.fd);
        }
    }
    int status = 0;
    if (run.pid > 0 && waitpid(run.pid, &status, 0) == run.pid) {
        run.result.exitStatus = ExitStatusOf(status);
    }
    return run;
}

// The threads of process `pid` now, from /proc: besides the test's own, a sanitizer's runtime
// may have started one.
std::set<long> ThreadsOf(pid_t pid)
{
    std::set<long> threads;
    std::string path = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) {
        return threads;
    }
    while (struct dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.') {
            threads.insert(atol(entry->d_name));
        }
    }
    closedir(directory);
    return threads;
}

// The numbers of set_event_pid of keltrace's instance.
std::set<long> FilteredPids(pid_t keltracePid)
{
    std::set<long> pids;
    for (const std::string& line : Lines(InstanceFile(keltracePid, "set_event_pid"))) {
        if (!line.empty()) {
            pids.insert(atol(line.c_str()));
        }
    }
    return pids;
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

// Polls `condition` until it holds; false after 20 seconds.
bool Eventually(const std::function<bool()>& condition)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Whether process `pid` waits in rt_sigsuspend: keltrace waiting for its command.
bool WaitsInSigsuspend(pid_t pid)
{
    std::string syscall = ReadWholeFile("/proc/" + std::to_string(pid) + "/syscall");
    return syscall.rfind(std::to_string(SYS_rt_sigsuspend) + " ", 0) == 0;
}

// Whether `pid`, a child of this process, has ended (it is not reaped).
bool HasEnded(pid_t pid)
{
    siginfo_t info;
    memset(&info, 0, sizeof info);
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

void Reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// A ping-pong pair whose pids are known before it runs: the parent waits for Release, then
// switches ROUND_TRIPS times with a child it forks then; killed if the test ends first.
struct HeldPingPong {
    pid_t pid = 0;      // the parent of the pair
    pid_t child = 0;    // its child, known once the ping-pong has ended well
    bool reaped = false; // the parent has ended and been waited for
    int release = -1;   // a byte lets it go
    int result = -1;    // the child's pid comes back on it
    HeldPingPong()
    {
        int go[2];
        int back[2];
        if (pipe2(go, O_CLOEXEC) != 0 || pipe2(back, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        pid = fork();
        if (pid == 0) {
            char byte;
            if (read(go[0], &byte, 1) != 1) {
                _exit(1);
            }
            pid_t made = PingPong(ROUND_TRIPS);
            _exit(write(back[1], &made, sizeof made) == sizeof made && made > 0 ? 0 : 1);
        }
        close(go[0]);
        close(back[1]);
        release = go[1];
        result = back[0];
    }
    ~HeldPingPong()
    {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            Reap(pid);
        }
        for (int fd : {release, result}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    HeldPingPong(const HeldPingPong&) = delete;
    HeldPingPong& operator=(const HeldPingPong&) = delete;
};

void Release(HeldPingPong& pair)
{
    char byte = 'x';
    ASSERT_EQ(write(pair.release, &byte, 1), 1);
}

// Waits for the pair to end; fails the test unless it switched all its round trips.
void AwaitPingPong(HeldPingPong& pair)
{
    pid_t made = 0;
    ASSERT_EQ(read(pair.result, &made, sizeof made), static_cast<ssize_t>(sizeof made));
    int status = 0;
    ASSERT_EQ(waitpid(pair.pid, &status, 0), pair.pid);
    pair.reaped = true;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    pair.child = made;
}

// A sibling that switches and forks all the time, until it is stopped: ping-pongs of 100
// round trips, each with a new child, one after the other.
struct NoisySibling {
    pid_t pid = 0;
    int stop = -1; // closed, it ends the noise
    NoisySibling()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(fds[1]);
            struct pollfd stopped = {fds[0], POLLIN, 0};
            while (poll(&stopped, 1, 0) == 0) {
                if (PingPong(100) <= 0) {
                    _exit(1);
                }
            }
            _exit(0);
        }
        close(fds[0]);
        stop = fds[1];
    }
    ~NoisySibling()
    {
        if (stop >= 0) {
            close(stop);
        }
        if (pid > 0) {
            Reap(pid);
        }
    }
    NoisySibling(const NoisySibling&) = delete;
    NoisySibling& operator=(const NoisySibling&) = delete;
};

// What a spooled run of keltrace kernel gave.
struct SpooledRun {
    std::string firstLine;  // keltrace's first line
    int keltraceStatus;
    std::string keltraceRest; // the rest of its output (and its command's)
    std::vector<EventLine> events; // kelfmt's lines of TRACEBUF.TRC
    std::string summary;      // kelfmt's summary
};

class KeltraceKernelOptions : public SpoolingRunTest {
protected:
    void SetUp() override
    {
        REQUIRE_KERNEL_TRACING();
        SpoolingRunTest::SetUp();
    }

    // Spools keltrace kernel `arguments` synchronously with kelvard, while `whileReading`
    // runs once keltrace reads (it may end keltrace), combines the files and formats them.
    void RunSpooled(const std::vector<std::string>& arguments,
                    const std::function<void(StartedProgram&)>& whileReading, SpooledRun& run)
    {
        ScopedTempCwd runDirectory;
        StartedProgram spooler;
        StartProgram(spooler, StagedProgram("kelvard"), {"/B4096", "/F8", "/Q"});
        ASSERT_NO_FATAL_FAILURE(AwaitSynchronousReader(spooler.pid));
        StartedProgram keltrace;
        StartProgram(keltrace, StagedProgram("keltrace"), arguments);
        run.firstLine = ReadLine(keltrace);
        if (run.firstLine.rfind("keltrace: each CPU's ring buffer holds ", 0) == 0) {
            run.firstLine = ReadLine(keltrace); // -b's line comes first
        }
        ASSERT_EQ(run.firstLine.rfind("keltrace: reading kernel events ", 0), 0u)
            << run.firstLine;
        whileReading(keltrace);
        run.keltraceStatus = FinishProgram(keltrace, &run.keltraceRest);
        ASSERT_GE(NumberAfter(run.keltraceRest, "keltrace: read "), 0) << run.keltraceRest;
        StopWithKelhalt();
        std::string rest;
        ASSERT_EQ(FinishProgram(spooler, &rest), 0) << rest;
        ProgramResult combine = RunProgram(StagedProgram("kelvard"), {"/C"});
        ASSERT_EQ(combine.exitStatus, 0) << combine.output;
        ProgramResult format = RunProgram(StagedProgram("kelfmt"), {"TRACEBUF.TRC"});
        ASSERT_EQ(format.exitStatus, 0) << format.errors;
        run.summary = format.errors;
        EXPECT_EQ(NumberAfter(run.summary, "events lost: "), 0) << run.summary;
        for (const std::string& line : Lines(format.output)) {
            // Where the kernel's ring buffer overran (every process traced on a busy machine)
            // kelfmt says so in a line of its own; the loss is the kernel's, counted there.
            if (line.find(" -- kernel events lost ") != std::string::npos) {
                continue;
            }
            run.events.push_back(ParseEventLine(line));
            EXPECT_TRUE(run.events.back().sound) << line;
        }
        Keltrace({"off"});
        ASSERT_EQ(Keltrace({"on"}).exitStatus, 0);
    }
};

// Adds to `tree` the tasks that its tasks forked (processes and threads), as the trace's
// sched_process_fork events say, in the order of the trace.
void AddForkedTasks(const SpooledRun& run, std::set<long>& tree)
{
    for (const EventLine& event : run.events) {
        if (event.name == "sched_process_fork" && tree.count(event.pid) != 0) {
            tree.insert(NumberAfter(event.text, " child_pid="));
        }
    }
}

// The sched_switch lines in which neither side is one of `pids`.
std::vector<std::string> SwitchesOutside(const SpooledRun& run, const std::set<long>& pids)
{
    std::vector<std::string> outside;
    for (const EventLine& event : run.events) {
        if (event.name == "sched_switch" && pids.count(event.prevPid) == 0 &&
            pids.count(event.nextPid) == 0) {
            outside.push_back(event.text);
        }
    }
    return outside;
}

long SwitchesOutOf(const SpooledRun& run, long pid)
{
    return std::count_if(run.events.begin(), run.events.end(), [pid](const EventLine& event) {
        return event.name == "sched_switch" && event.prevPid == pid;
    });
}

std::string FirstFew(const std::vector<std::string>& lines)
{
    std::string text;
    for (size_t i = 0; i < lines.size() && i < 5; i++) {
        text += lines[i] + "\n";
    }
    return text;
}

TEST_F(KeltraceKernelOptions, ListShowsTheKernelsEventsUnderTheNamesThatKernelTakes)
{
    ProgramResult all = Keltrace({"list"});
    ASSERT_EQ(all.exitStatus, 0) << all.errors;
    EXPECT_EQ(all.errors, "");
    std::vector<std::string> lines = Lines(all.output);
    EXPECT_GT(lines.size(), 100u);
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "sched:sched_switch"), lines.end());
    for (const std::string& line : lines) {
        size_t colon = line.find(':');
        ASSERT_NE(colon, std::string::npos) << line;
        std::string eventDir = std::string(TRACEFS_DIR) + "/events/" + line.substr(0, colon) +
                                "/" + line.substr(colon + 1);
        EXPECT_EQ(access((eventDir + "/enable").c_str(), F_OK), 0) << line;
    }

    const std::string format =
        ReadWholeFile(std::string(TRACEFS_DIR) + "/events/sched/sched_switch/format");
    ASSERT_NE(format.find("field:pid_t prev_pid;"), std::string::npos);
    const struct {
        std::vector<std::string> arguments;
        std::string output;  // the whole of it, or the beginning of each line when `prefix`
        bool prefix;
        std::string errors;
        int exitStatus;
    } cases[] = {
        {{"list", "-e", "sched:sched_swi*"}, "sched:sched_switch\n", false, "", 0},
        {{"list", "-e", "sched_switch"}, "sched:sched_switch\n", false, "", 0},
        {{"list", "-e", "SCHED:SCHED_SWITCH"}, "sched:sched_switch\n", false, "", 0},
        {{"list", "-e", "irq"}, "irq:", true, "", 0},
        {{"list", "-e", "sched:*"}, "sched:", true, "", 0},
        {{"list", "-e", "no_such_*"}, "", false,
         "keltrace: no kernel event matches 'no_such_*' (see 'keltrace list')\n", 1},
        {{"list", "--format", "sched:sched_switch"}, format, false, "", 0},
        {{"list", "--format", "sched_switch"}, format, false, "", 0},
        {{"list", "--format", "sched"}, "", false,
         "keltrace: --format needs one event; 'sched' is a system (keltrace list -e 'sched:*' "
         "lists its events)\n", 2},
        {{"list", "--format", "sched:sched_swich"}, "", false,
         "keltrace: no kernel event 'sched:sched_swich'; the nearest: sched:sched_switch (see "
         "'keltrace list')\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        ProgramResult result = Keltrace(c.arguments);
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        EXPECT_EQ(result.errors, c.errors);
        if (!c.prefix) {
            EXPECT_EQ(result.output, c.output);
            continue;
        }
        std::vector<std::string> listed = Lines(result.output);
        EXPECT_GE(listed.size(), 2u) << result.output;
        for (const std::string& line : listed) {
            EXPECT_EQ(line.rfind(c.output, 0), 0u) << line;
        }
    }
}

// As every command that prints, list fails when its output cannot be written.
TEST_F(KeltraceKernelOptions, ListToAFullDeviceFails)
{
    int errPipe[2];
    ASSERT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
    std::string program = StagedProgram("keltrace");
    pid_t child = fork();
    if (child == 0) {
        ExecInChild(program, {"list"}, std::string(), open("/dev/null", O_RDONLY),
                    open("/dev/full", O_WRONLY), errPipe[1]);
    }
    close(errPipe[1]);
    std::string errors;
    char buffer[4096];
    ssize_t got;
    while ((got = read(errPipe[0], buffer, sizeof buffer)) > 0 ||
           (got < 0 && errno == EINTR)) {
        errors.append(buffer, got > 0 ? static_cast<size_t>(got) : 0);
    }
    close(errPipe[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(ExitStatusOf(status), 1);
    EXPECT_EQ(errors, "keltrace: cannot write standard output: No space left on device\n");
}

// An event's name alone is the event, when one system alone has it; the line says which.
TEST_F(KeltraceKernelOptions, AnEventsNameAloneIsTaken)
{
    for (const char* name : {"sched_switch", "SCHED:SCHED_SWITCH"}) {
        SCOPED_TRACE(name);
        ProgramResult run = Keltrace({"kernel", "-e", name, "--seconds", "0.1"});
        EXPECT_EQ(run.exitStatus, 0) << run.errors;
        EXPECT_EQ(run.errors, "");
        EXPECT_EQ(run.output.rfind("keltrace: reading kernel events sched:sched_switch\n"
                                   "keltrace: read ", 0), 0u) << run.output;
    }
}

// -f: the kernel keeps only the switches out of the ping-pong's parent; an event named
// without -f beside it is kept whole.
TEST_F(KeltraceKernelOptions, AFilterKeepsOnlyTheEventsForWhichItHolds)
{
    HeldPingPong pair;
    ASSERT_GT(pair.pid, 0);
    NoisySibling noise;
    ASSERT_GT(noise.pid, 0);
    std::string filter = "prev_pid == " + std::to_string(pair.pid);
    SpooledRun run;
    ASSERT_NO_FATAL_FAILURE(RunSpooled(
        {"kernel", "-e", "sched:sched_switch", "-f", filter, "-e", "sched:sched_process_fork"},
        [&](StartedProgram& keltrace) {
            EXPECT_EQ(InstanceFile(keltrace.pid, "events/sched/sched_switch/filter"),
                      filter + "\n");
            EXPECT_EQ(InstanceFile(keltrace.pid, "events/sched/sched_process_fork/filter"),
                      "none\n");
            ASSERT_NO_FATAL_FAILURE(Release(pair));
            ASSERT_NO_FATAL_FAILURE(AwaitPingPong(pair));
            ASSERT_EQ(kill(keltrace.pid, SIGTERM), 0);
        },
        run));
    EXPECT_EQ(run.keltraceStatus, 0) << run.keltraceRest;
    long forks = 0;
    std::vector<std::string> others;
    for (const EventLine& event : run.events) {
        if (event.name == "sched_process_fork") {
            forks++;
        } else if (event.name != "sched_switch" || event.prevPid != pair.pid) {
            others.push_back(event.text);
        }
    }
    EXPECT_EQ(others.size(), 0u) << FirstFew(others);
    EXPECT_GE(SwitchesOutOf(run, pair.pid), SWITCHES_OUT_AT_LEAST) << run.summary;
    EXPECT_GT(forks, 0) << "the sibling forks all the time, and forks are not filtered";
}

// -P keeps the events of the ping-pong's parent, every thread of it: every sched_switch has one
// of them on one side (the kernel's pid filter keeps a switch when either side is one of its
// pids). Its child, forked after the filter was set, is in it only with --follow-forks (the
// tasks forked are read from the trace's fork events); the noisy sibling never is.
TEST_F(KeltraceKernelOptions, APidFilterKeepsOnlyThatProcessAndWithFollowForksItsChildren)
{
    for (bool follow : {true, false}) {
        SCOPED_TRACE(follow ? "--follow-forks" : "without --follow-forks");
        HeldPingPong pair;
        ASSERT_GT(pair.pid, 0);
        NoisySibling noise;
        ASSERT_GT(noise.pid, 0);
        std::vector<std::string> arguments = {"kernel", "-e", "sched:sched_switch", "-e",
                                              "sched:sched_process_fork", "-P",
                                              std::to_string(pair.pid)};
        if (follow) {
            arguments.push_back("--follow-forks");
        }
        SpooledRun run;
        std::set<long> tree; // the tasks traced
        ASSERT_NO_FATAL_FAILURE(RunSpooled(
            arguments,
            [&](StartedProgram& keltrace) {
                tree = FilteredPids(keltrace.pid);
                EXPECT_EQ(tree, ThreadsOf(pair.pid));
                EXPECT_EQ(tree.count(pair.pid), 1u);
                EXPECT_EQ(InstanceFile(keltrace.pid, "options/event-fork"),
                          follow ? "1\n" : "0\n");
                ASSERT_NO_FATAL_FAILURE(Release(pair));
                ASSERT_NO_FATAL_FAILURE(AwaitPingPong(pair));
                ASSERT_EQ(kill(keltrace.pid, SIGTERM), 0);
            },
            run));
        EXPECT_EQ(run.keltraceStatus, 0) << run.keltraceRest;
        if (follow) {
            AddForkedTasks(run, tree);
            EXPECT_EQ(tree.count(pair.child), 1u) << "the trace holds the fork of the child";
        } else {
            EXPECT_EQ(tree.count(pair.child), 0u);
        }
        std::vector<std::string> outside = SwitchesOutside(run, tree);
        EXPECT_EQ(outside.size(), 0u) << FirstFew(outside);
        EXPECT_GE(SwitchesOutOf(run, pair.pid), SWITCHES_OUT_AT_LEAST) << run.summary;
        if (follow) {
            EXPECT_GE(SwitchesOutOf(run, pair.child), SWITCHES_OUT_AT_LEAST) << run.summary;
        }
        // The sibling is in the trace only where it switched to a traced task.
        long noiseToOthers = std::count_if(
            run.events.begin(), run.events.end(), [&](const EventLine& event) {
                return event.name == "sched_switch" && event.prevPid == noise.pid &&
                       tree.count(event.nextPid) == 0;
            });
        EXPECT_EQ(noiseToOthers, 0);
    }
}

// -P PID takes every thread of the process, and a pid that no process has is refused.
TEST_F(KeltraceKernelOptions, APidFilterHoldsEveryThreadOfTheProcess)
{
    int parked[2];
    ASSERT_EQ(pipe2(parked, O_CLOEXEC), 0);
    std::atomic<pid_t> threadId{0};
    std::thread sleeper([&]() {
        threadId = static_cast<pid_t>(syscall(SYS_gettid));
        char byte;
        ssize_t got = read(parked[0], &byte, 1);
        (void)got;
    });
    ASSERT_TRUE(Eventually([&]() { return threadId != 0; }));
    StartedProgram keltrace;
    StartProgram(keltrace, StagedProgram("keltrace"),
                 {"kernel", "-e", "sched:sched_switch", "-P", std::to_string(getpid()), "-P",
                  std::to_string(getpid())});
    EXPECT_EQ(ReadLine(keltrace), "keltrace: reading kernel events sched:sched_switch");
    std::set<long> filtered = FilteredPids(keltrace.pid);
    EXPECT_EQ(filtered.count(getpid()), 1u);
    EXPECT_EQ(filtered.count(threadId.load()), 1u);
    EXPECT_EQ(filtered, ThreadsOf(getpid()));
    ASSERT_EQ(kill(keltrace.pid, SIGTERM), 0);
    std::string rest;
    EXPECT_EQ(FinishProgram(keltrace, &rest), 0) << rest;
    close(parked[1]);
    sleeper.join();
    close(parked[0]);

    std::string gone = std::to_string(PidOfAGoneProcess());
    ProgramResult refused = Keltrace({"kernel", "-e", "sched:sched_switch", "-P", gone});
    EXPECT_EQ(refused.exitStatus, 2);
    EXPECT_EQ(refused.errors, "keltrace: -P " + gone + ": no such process\n");
    EXPECT_EQ(refused.output, "");
}

// -- COMMAND: the command's tree is traced from the command's exec to its exit, its status is
// keltrace's; with --all-processes every process is. The tree is the command and what it forked,
// as the trace's own fork events say: besides the ping-pong's child, a sanitizer's runtime may
// start tasks of its own in it.
TEST_F(KeltraceKernelOptions, ACommandIsTracedFromItsStartToItsEnd)
{
    for (bool everyProcess : {false, true}) {
        SCOPED_TRACE(everyProcess ? "--all-processes" : "the command's tree");
        NoisySibling noise;
        ASSERT_GT(noise.pid, 0);
        std::vector<std::string> arguments = {"kernel", "-e", "sched:sched_switch", "-e",
                                              "sched:sched_process_exec", "-e",
                                              "sched:sched_process_exit", "-e",
                                              "sched:sched_process_fork"};
        if (everyProcess) {
            // Every process of the machine: rings of 8 MB per CPU keep up with a busy one.
            for (const char* word : {"--all-processes", "-b", "8192"}) {
                arguments.push_back(word);
            }
        }
        for (const std::string& word : {std::string("--"), std::string(KERNEL_WORKLOAD),
                                        std::string("pingpong"), std::to_string(ROUND_TRIPS),
                                        std::string("3")}) {
            arguments.push_back(word);
        }
        SpooledRun run;
        ASSERT_NO_FATAL_FAILURE(RunSpooled(arguments, [](StartedProgram&) {}, run));
        EXPECT_EQ(run.firstLine, "keltrace: reading kernel events sched:sched_switch, "
                                 "sched:sched_process_exec, sched:sched_process_exit, "
                                 "sched:sched_process_fork");
        EXPECT_EQ(run.keltraceStatus, 3) << "the command's status\n" << run.keltraceRest;
        long command = NumberAfter(run.keltraceRest, "pingpong ");
        ASSERT_GT(command, 0) << run.keltraceRest;
        long child = NumberAfter(run.keltraceRest, "pingpong " + std::to_string(command) + " ");
        ASSERT_GT(child, 0) << run.keltraceRest;
        std::vector<std::string> lines = Lines(run.keltraceRest);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back().rfind("keltrace: read ", 0), 0u)
            << "the counts line comes last, after the command's\n" << run.keltraceRest;

        bool execSeen = false;
        std::set<long> exited;
        std::set<long> tree = {command};
        for (const EventLine& event : run.events) {
            if (event.name == "sched_process_exec" && event.pid == command) {
                execSeen = true;
            }
            if (event.name == "sched_process_exit") {
                exited.insert(event.pid);
            }
        }
        AddForkedTasks(run, tree);
        EXPECT_EQ(tree.count(child), 1u) << "the trace holds the fork of the ping-pong's child";
        EXPECT_TRUE(execSeen) << "the events were enabled before the command's exec";
        EXPECT_EQ(exited.count(command), 1u) << "and the trace holds its end";
        EXPECT_EQ(exited.count(child), 1u);
        EXPECT_GE(SwitchesOutOf(run, command), SWITCHES_OUT_AT_LEAST);
        EXPECT_GE(SwitchesOutOf(run, child), SWITCHES_OUT_AT_LEAST);
        std::vector<std::string> outside = SwitchesOutside(run, tree);
        if (everyProcess) {
            EXPECT_GT(SwitchesOutOf(run, noise.pid), 0) << "every process is traced";
        } else {
            EXPECT_EQ(outside.size(), 0u) << FirstFew(outside);
            EXPECT_TRUE(std::includes(tree.begin(), tree.end(), exited.begin(), exited.end()))
                << "no other process's end";
        }
    }
}

// How a command ends is how keltrace ends; one that cannot be found or run is named, and the
// trace is not begun for it.
TEST_F(KeltraceKernelOptions, TheCommandsExitStatusIsKeltraces)
{
    ScopedTempCwd scratch;
    WriteWholeFile("not-executable", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod("not-executable", 0644), 0);
    WriteWholeFile("not-a-program", "these bytes are no program\n");
    ASSERT_EQ(chmod("not-a-program", 0755), 0);
    const struct {
        std::vector<std::string> command;
        int exitStatus;
        bool traced;         // the trace began: the reading line and the counts line
        std::string errors;  // the whole of standard error
    } cases[] = {
        {{"sh", "-c", "exit 7"}, 7, true, ""},
        {{"sh", "-c", "kill -USR1 $$"}, 128 + SIGUSR1, true, ""},
        {{"true"}, 0, true, ""},
        {{"no-such-command-for-keltrace"}, 127, false,
         "keltrace: cannot run 'no-such-command-for-keltrace': no such command in PATH\n"},
        {{"./no-such-file"}, 127, false,
         "keltrace: cannot run './no-such-file': No such file or directory\n"},
        {{"/"}, 126, false, "keltrace: cannot run '/': Is a directory\n"},
        {{"./not-executable"}, 126, false,
         "keltrace: cannot run './not-executable': Permission denied\n"},
        {{"./not-a-program"}, 126, true,
         "keltrace: cannot run './not-a-program': Exec format error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.command));
        std::vector<std::string> arguments = {"kernel", "-e", "sched:sched_switch", "--"};
        arguments.insert(arguments.end(), c.command.begin(), c.command.end());
        KeltraceRun ran = RunKeltrace(arguments);
        const ProgramResult& run = ran.result;
        EXPECT_EQ(run.exitStatus, c.exitStatus);
        EXPECT_EQ(run.errors, c.errors);
        if (c.traced) {
            EXPECT_EQ(run.output.rfind("keltrace: reading kernel events sched:sched_switch\n"
                                       "keltrace: read ", 0), 0u) << run.output;
        } else {
            EXPECT_EQ(run.output, "");
        }
        EXPECT_FALSE(InstanceExists(ran.pid)) << "no instance is left";
    }
}

// A stop signal ends the trace. One sent to keltrace alone is passed on to the command (the
// workload counts SIGINT; SIGTERM ends it); keltrace then waits for the command, whose status
// becomes its own, and a second stop signal kills a command that ignores the first.
TEST_F(KeltraceKernelOptions, StopSignalsEndTheTraceAndReachTheCommand)
{
    const struct {
        const char* what;
        std::vector<std::string> options; // before --
        const char* mode;                 // the workload's arguments after "signals"
        int signalNumber;                 // sent to keltrace; 0 for none
        bool second;                      // a second one, once keltrace waits
        int exitStatus;
        const char* commandLine;          // the workload's last line; "" when it was killed
    } cases[] = {
        {"SIGINT passed on", {}, "", SIGINT, false, 0, "INT 1"},
        {"SIGTERM passed on", {}, "", SIGTERM, false, 128 + SIGTERM, ""},
        {"SIGHUP passed on", {}, "", SIGHUP, false, 128 + SIGHUP, ""},
        {"SIGTERM ignored, then killed", {}, "ignore-term", SIGTERM, true, 128 + SIGKILL, ""},
        {"--seconds: SIGTERM", {"--seconds", "0.5"}, "", 0, false, 128 + SIGTERM, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> arguments = {"kernel", "-e", "sched:sched_switch"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.insert(arguments.end(), {"--", KERNEL_WORKLOAD, "signals"});
        if (c.mode[0] != '\0') {
            arguments.push_back(c.mode);
        }
        StartedProgram keltrace;
        StartProgram(keltrace, StagedProgram("keltrace"), arguments);
        ASSERT_EQ(ReadLine(keltrace), "keltrace: reading kernel events sched:sched_switch");
        ASSERT_EQ(ReadLine(keltrace), "ready");
        pid_t keltracePid = keltrace.pid;
        if (c.signalNumber != 0) {
            ASSERT_EQ(kill(keltrace.pid, c.signalNumber), 0);
        }
        // The trace has ended and keltrace waits for the command.
        ASSERT_TRUE(Eventually([&]() {
            return !InstanceExists(keltracePid) &&
                   (HasEnded(keltracePid) || WaitsInSigsuspend(keltracePid));
        }));
        if (c.second) {
            EXPECT_FALSE(HasEnded(keltracePid)) << "it waits for a command that goes on";
            ASSERT_EQ(kill(keltrace.pid, c.signalNumber), 0);
            // Its input stays open until keltrace has ended: the command, which reads it to
            // the end, could otherwise end by itself before the kill.
            EXPECT_TRUE(Eventually([&]() { return HasEnded(keltracePid); }))
                << "the second signal kills the command";
        }
        // A command still running reads its input to the end (keltrace does not read it).
        if (c.commandLine[0] != '\0') {
            ASSERT_EQ(write(keltrace.input, "done\n", 5), 5);
        }
        std::string rest;
        EXPECT_EQ(FinishProgram(keltrace, &rest), c.exitStatus) << rest;
        std::vector<std::string> lines = Lines(rest);
        ASSERT_GE(lines.size(), 1u) << rest;
        EXPECT_EQ(lines.back().rfind("keltrace: read ", 0), 0u) << rest;
        if (c.commandLine[0] != '\0') {
            ASSERT_GE(lines.size(), 2u) << rest;
            EXPECT_EQ(lines[lines.size() - 2], c.commandLine) << rest;
        } else {
            EXPECT_EQ(rest.find("INT "), std::string::npos) << rest;
        }
    }
}

// A Ctrl+C at the terminal reaches keltrace and its command both, from the terminal, once:
// keltrace ends the trace and does not send it again.
TEST_F(KeltraceKernelOptions, ACtrlCAtTheTerminalReachesTheCommandOnce)
{
    std::string program = StagedProgram("keltrace");
    std::vector<std::string> words = {program, "kernel", "-e", "sched:sched_switch", "--",
                                      KERNEL_WORKLOAD, "signals"};
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    int terminal = -1;
    pid_t keltrace = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (keltrace == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    ASSERT_GT(keltrace, 0);
    std::string output;
    auto readSome = [&]() {
        struct pollfd ready = {terminal, POLLIN, 0};
        if (poll(&ready, 1, 10) <= 0) {
            return;
        }
        char buffer[4096];
        ssize_t got = read(terminal, buffer, sizeof buffer);
        if (got > 0) {
            output.append(buffer, static_cast<size_t>(got));
        }
    };
    bool ready = Eventually([&]() {
        readSome();
        return output.find("ready") != std::string::npos;
    });
    if (!ready) {
        kill(keltrace, SIGKILL);
        Reap(keltrace);
        FAIL() << "the command never became ready: " << output;
    }
    ASSERT_EQ(write(terminal, "\x03", 1), 1) << "the terminal's interrupt character";
    EXPECT_TRUE(Eventually([&]() { return WaitsInSigsuspend(keltrace); })) << output;
    ASSERT_EQ(write(terminal, "done\n", 5), 5);
    EXPECT_TRUE(Eventually([&]() {
        readSome();
        return HasEnded(keltrace) && output.find("keltrace: read ") != std::string::npos;
    })) << output;
    int status = 0;
    ASSERT_EQ(waitpid(keltrace, &status, 0), keltrace);
    close(terminal);
    EXPECT_EQ(ExitStatusOf(status), 0) << output;
    EXPECT_NE(output.find("INT 1\r\n"), std::string::npos) << output;
}

// -b: each CPU's ring buffer of the instance holds what was asked, or what the kernel rounded
// it to, which keltrace says.
TEST_F(KeltraceKernelOptions, TheRingBufferSizeIsTheInstances)
{
    for (const char* kilobytes : {"2048", "100"}) {
        SCOPED_TRACE(kilobytes);
        StartedProgram keltrace;
        StartProgram(keltrace, StagedProgram("keltrace"),
                     {"kernel", "-e", "sched:sched_switch", "-b", kilobytes});
        std::string line = ReadLine(keltrace);
        std::string expected = kilobytes;
        if (line.rfind("keltrace: each CPU's ring buffer holds ", 0) == 0) {
            expected = std::to_string(NumberAfter(line, " holds "));
            EXPECT_EQ(line, "keltrace: each CPU's ring buffer holds " + expected +
                                " KB (asked for " + kilobytes +
                                "; the kernel rounds to its pages)");
            EXPECT_NE(expected, kilobytes);
            line = ReadLine(keltrace);
        }
        EXPECT_EQ(line, "keltrace: reading kernel events sched:sched_switch");
        EXPECT_EQ(InstanceFile(keltrace.pid, "buffer_size_kb"), expected + "\n");
        EXPECT_EQ(InstanceFile(keltrace.pid, "per_cpu/cpu0/buffer_size_kb"), expected + "\n");
        ASSERT_EQ(kill(keltrace.pid, SIGTERM), 0);
        std::string rest;
        EXPECT_EQ(FinishProgram(keltrace, &rest), 0) << rest;
    }
    // The kernel's page rounding shows with a size that is no whole number of its pages.
    ProgramResult rounded = Keltrace({"kernel", "-e", "sched:sched_switch", "-b", "1",
                                      "--seconds", "0.1"});
    EXPECT_EQ(rounded.exitStatus, 0) << rounded.errors;
    EXPECT_EQ(rounded.output.rfind("keltrace: each CPU's ring buffer holds ", 0), 0u)
        << rounded.output;
}

// The threads of `pid` that run in SCHED_RR, and whether its main thread does.
size_t RoundRobinThreads(pid_t pid, bool* mainToo)
{
    size_t count = 0;
    *mainToo = false;
    for (long tid : ThreadsOf(pid)) {
        int policy = sched_getscheduler(static_cast<pid_t>(tid));
        if (policy >= 0 && (policy & ~SCHED_RESET_ON_FORK) == SCHED_RR) {
            count++;
            *mainToo = *mainToo || tid == pid;
        }
    }
    return count;
}

// The CPUs whose ring buffer the instance has: a reader each.
size_t RingBuffersOf(pid_t keltracePid)
{
    size_t count = 0;
    std::string path = INSTANCES_DIR + "/keltrace-" + std::to_string(keltracePid) + "/per_cpu";
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) {
        return 0;
    }
    while (struct dirent* entry = readdir(directory)) {
        count += strncmp(entry->d_name, "cpu", 3) == 0 ? 1 : 0;
    }
    closedir(directory);
    return count;
}

// The readers of the ring buffers are scheduled real-time (as root, SCHED_RR), so that the load
// they trace does not keep them from the processor while their ring buffers fill; the main
// thread is not.
TEST_F(KeltraceKernelOptions, TheReadersOfTheRingBuffersAreScheduledRealTime)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "real-time scheduling needs root";
    }
    StartedProgram keltrace;
    StartProgram(keltrace, StagedProgram("keltrace"), {"kernel", "-e", "sched:sched_switch"});
    ASSERT_EQ(ReadLine(keltrace), "keltrace: reading kernel events sched:sched_switch");
    size_t readers = RingBuffersOf(keltrace.pid);
    EXPECT_GT(readers, 0u);
    bool mainToo = false;
    EXPECT_TRUE(Eventually([&] { return RoundRobinThreads(keltrace.pid, &mainToo) == readers; }))
        << RoundRobinThreads(keltrace.pid, &mainToo) << " of " << readers << " readers";
    EXPECT_FALSE(mainToo);
    ASSERT_EQ(kill(keltrace.pid, SIGTERM), 0);
    std::string rest;
    EXPECT_EQ(FinishProgram(keltrace, &rest), 0) << rest;
    EXPECT_EQ(rest.find("real-time"), std::string::npos) << rest;
}

// The failures of these options: each one line, its exit status, and no instance left.
TEST_F(KeltraceKernelOptions, EachFailureIsOneLineAndLeavesNoInstance)
{
    const std::string help = " (see 'keltrace --help')\n";
    const struct {
        std::vector<std::string> arguments;
        std::string errors; // the whole of standard error, or its beginning when `prefix`
        bool prefix;
        int exitStatus;
    } cases[] = {
        {{"kernel", "-f", "common_pid == 1", "-e", "sched:sched_switch"},
         "keltrace: -f needs the -e of its event before it: -e SYSTEM:EVENT -f FILTER" + help,
         false, 2},
        {{"kernel", "-e", "sched_switch", "-f", "prev_pid == 1", "-f", "next_pid == 1"},
         "keltrace: -e sched_switch has a filter already; join the two in one -f with && or ||" +
             help, false, 2},
        {{"kernel", "-e", "sched_switch", "-f", ""},
         "keltrace: the -f of sched_switch is empty" + help, false, 2},
        {{"kernel", "-e", "sched_switch", "-f", "prev_pid == 1\n"},
         "keltrace: the -f of sched_switch holds a control character" + help, false, 2},
        {{"kernel", "-e", "sched_switch", "-f", std::string(4096, '1')},
         "keltrace: the -f of sched_switch is longer than the kernel takes (4095 bytes)" + help,
         false, 2},
        {{"kernel", "-e", "sched_switch", "-P", "0"},
         "keltrace: -P needs a process id from 1 to 4194304: '0'" + help, false, 2},
        {{"kernel", "-e", "sched_switch", "-P", "4194305"},
         "keltrace: -P needs a process id from 1 to 4194304: '4194305'" + help, false, 2},
        {{"kernel", "-e", "sched_switch", "-P", "12x"},
         "keltrace: -P needs a process id from 1 to 4194304: '12x'" + help, false, 2},
        {{"kernel", "-e", "sched_switch", "--follow-forks"},
         "keltrace: --follow-forks needs -P or a command to trace" + help, false, 2},
        {{"kernel", "-e", "sched_switch", "--all-processes"},
         "keltrace: --all-processes needs a command to trace, behind --" + help, false, 2},
        {{"kernel", "-e", "sched_switch", "--all-processes", "-P", "1", "--", "true"},
         "keltrace: --all-processes takes neither -P nor --follow-forks" + help, false, 2},
        {{"kernel", "-e", "sched_switch", "--"},
         "keltrace: -- needs the command to trace" + help, false, 2},
        {{"kernel", "-e", "sched_switch", "true"},
         "keltrace: unexpected argument 'true'; a command to trace goes behind --" + help, false,
         2},
        {{"kernel", "-e", "sched_switch", "-b", "0"},
         "keltrace: -b needs the KB of each CPU's ring buffer, from 1 to 1048576: '0'" + help,
         false, 2},
        {{"kernel", "-e", "sched_switch", "-b", "1048577"},
         "keltrace: -b needs the KB of each CPU's ring buffer, from 1 to 1048576: '1048577'" +
             help, false, 2},
        {{"kernel", "-e", "sched_switch", "-b"}, "keltrace: option '-b' needs a value" + help,
         false, 2},
        {{"list", "-e", "a", "-e", "b"}, "keltrace: list takes one -e PATTERN" + help, false, 2},
        {{"list", "-e", "sched", "--format", "sched:sched_switch"},
         "keltrace: list takes either -e or --format" + help, false, 2},
        {{"list", "--format", "sched:"},
         "keltrace: --format needs SYSTEM:EVENT, such as sched:sched_switch: 'sched:'" + help,
         false, 2},
        {{"list", "extra"}, "keltrace: unexpected argument 'extra'" + help, false, 2},
        // Refused by the kernel, with its reason from the filter file.
        {{"kernel", "-e", "sched:sched_switch", "-f", "prev_pidx == 1"},
         "keltrace: the kernel refuses the filter 'prev_pidx == 1' for sched:sched_switch: Field "
         "not found\n", false, 2},
        {{"kernel", "-e", "sched_switch", "-f", "prev_pid == abc"},
         "keltrace: the kernel refuses the filter 'prev_pid == abc' for sched:sched_switch "
         "(-e sched_switch): ", true, 2},
        // Each event of a system gets the filter, and most of sched's have no prev_pid.
        {{"kernel", "-e", "sched", "-f", "prev_pid == 1"},
         "keltrace: the kernel refuses the filter 'prev_pid == 1' for sched:", true, 2},
        {{"kernel", "-e", "sched:sched_swich"},
         "keltrace: no kernel event 'sched:sched_swich'; the nearest: sched:sched_switch (see "
         "'keltrace list')\n", false, 2},
    };
    for (const auto& c : cases) {
        std::string command;
        for (const std::string& argument : c.arguments) {
            command += " " + argument.substr(0, 40);
        }
        SCOPED_TRACE("keltrace" + command);
        KeltraceRun ran = RunKeltrace(c.arguments);
        const ProgramResult& result = ran.result;
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        if (c.prefix) {
            EXPECT_EQ(result.errors.rfind(c.errors, 0), 0u) << result.errors;
            EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1)
                << result.errors;
            EXPECT_EQ(result.errors.find(": Invalid argument"), std::string::npos)
                << "the kernel's reason, not the write's errno";
        } else {
            EXPECT_EQ(result.errors, c.errors);
        }
        EXPECT_EQ(result.output, "");
        EXPECT_FALSE(InstanceExists(ran.pid)) << "no instance is left";
    }
}

} // namespace
