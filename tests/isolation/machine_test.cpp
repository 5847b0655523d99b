// The suite keeps off the machine it runs on. This test's own namespace plays the machine: it
// defines a system trace buffer there, writes one record into it and starts a synchronous
// spooler, then runs the end-to-end test binaries beside them, all at once. Each of those
// enters namespaces of its own, so afterwards the buffer is the same object, its one record
// went to the spooler and nothing else was written, copied or taken, and the spooler still
// runs until kelhalt, run here, stops it; its files hold that record. Were the tests not
// isolated, their fixtures would find this buffer defined and remove it, their kelhalt runs
// would stop this spooler, and their synchronous readers would find the registration taken.
#include "platform/internal/semname.h"
#include "spooler/terminatesem.h"
#include "tests/support/runprogram.h"
#include "tests/support/spoolingrun.h"
#include "tests/support/startprogram.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <list>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char MACHINE_RECORD[] = "the machine's own record";

// The tests of each binary that run beside the machine's buffer and spooler ("" for all). The
// random stops of the stress tests are left out for time: kelhalt_tests stop spoolers too.
struct EndToEndRun {
    const char* binary;
    const char* filter;
};

const EndToEndRun RUNS[] = {
    {"keltrace_tests", ""},
    {"keltrace_kernel_tests", "KeltraceKernelFailure.*"},
    {"kelvard_commandline_tests", ""},
    {"kelhalt_tests", ""},
    {"termination_tests", ""},
    {"kelvard_asynchronous_tests", ""},
    {"kelvard_synchronous_tests", ""},
    {"kelvard_combining_tests", ""},
    {"kelfmt_roundtrip_tests", ""},
    {"tracefacility_tests", ""},
    {"blockdelivery_tests", ""},
    {"kerneltrace_synchronous_tests", ""},
    {"stress_tests", "-Modes/StopsAtRandomMoments.*"},
};

std::vector<std::string> EndToEndBinaries()
{
    std::vector<std::string> paths;
    std::string all = KEL_END_TO_END_BINARIES;
    for (size_t at = 0; at <= all.size();) {
        size_t end = all.find(':', at);
        end = end == std::string::npos ? all.size() : end;
        paths.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return paths;
}

std::string PathOfBinary(const std::vector<std::string>& paths, const std::string& binary)
{
    for (const std::string& path : paths) {
        if (path.size() > binary.size() &&
            path.compare(path.size() - binary.size() - 1, std::string::npos, "/" + binary) == 0) {
            return path;
        }
    }
    return std::string();
}

// The abstract socket name that the termination semaphore is bound to while a spooler runs.
std::string TerminationSocketName()
{
    struct sockaddr_un address;
    socklen_t length = 0;
    EXPECT_EQ(SemaphoreAddressOf(TERMINATION_SEMAPHORE_NAME, &address, &length), 0u);
    size_t nameLength = length - offsetof(struct sockaddr_un, sun_path) - 1;
    return std::string(address.sun_path + 1, nameLength);
}

// Whether a socket of this network namespace is bound to the abstract `name`.
bool IsNameBound(const std::string& name)
{
    std::ifstream sockets("/proc/net/unix");
    std::string line;
    std::string wanted = " @" + name;
    while (std::getline(sockets, line)) {
        if (line.size() >= wanted.size() &&
            line.compare(line.size() - wanted.size(), std::string::npos, wanted) == 0) {
            return true;
        }
    }
    return false;
}

// Polls until the termination semaphore is there; false after 20 seconds.
bool AwaitTerminationSemaphore()
{
    std::string name = TerminationSocketName();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!IsNameBound(name)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// One end-to-end binary running in a process group of its own, so that whatever it started
// can be ended with it.
struct EndToEndProcess {
    const char* binary;
    pid_t pid;          // 0 once reaped
    int output;         // its standard output and error; -1 at their end
    std::string text;   // what it printed
    int exitStatus;     // -1 until reaped
};

void StartEndToEnd(EndToEndProcess& process, const std::string& path,
                   const std::vector<std::string>& arguments)
{
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        int devNull = open("/dev/null", O_RDONLY);
        if (setpgid(0, 0) != 0 || devNull < 0) {
            _exit(126);
        }
        ExecInChild(path, arguments, "", devNull, pipeEnds[1], pipeEnds[1]);
    }
    close(pipeEnds[1]);
    ASSERT_GT(child, 0) << "fork failed";
    // Also here, so that the group exists before the parent might signal it.
    (void)setpgid(child, child);
    process.pid = child;
    process.output = pipeEnds[0];
}

// Reads the outputs of all until each has ended, at most until `deadline`; then kills every
// group (what is left of a binary that ran too long, or of a test that left a child), reaps
// the binaries and fails the test for those that did not end in time.
void FinishEndToEnd(std::list<EndToEndProcess>& processes,
                    std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        std::vector<struct pollfd> ready;
        std::vector<EndToEndProcess*> owners;
        for (EndToEndProcess& process : processes) {
            if (process.output >= 0) {
                ready.push_back({process.output, POLLIN, 0});
                owners.push_back(&process);
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (ready.empty() || left.count() <= 0) {
            break;
        }
        int got = poll(ready.data(), ready.size(), static_cast<int>(left.count()));
        if (got < 0 && errno != EINTR) {
            ADD_FAILURE() << "poll failed";
            break;
        }
        for (size_t i = 0; got > 0 && i < ready.size(); i++) {
            if (ready[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            ssize_t bytes = read(ready[i].fd, buffer, sizeof buffer);
            if (bytes > 0) {
                owners[i]->text.append(buffer, static_cast<size_t>(bytes));
            } else if (bytes == 0 || errno != EINTR) {
                close(owners[i]->output);
                owners[i]->output = -1;
            }
        }
    }
    for (EndToEndProcess& process : processes) {
        if (process.output >= 0) {
            ADD_FAILURE() << process.binary << " did not end in time:\n" << process.text;
            close(process.output);
            process.output = -1;
        }
        if (process.pid <= 0) {
            continue; // never started: there is no group, and -0 would be this one
        }
        (void)kill(-process.pid, SIGKILL);
        int status = 0;
        while (waitpid(process.pid, &status, 0) < 0 && errno == EINTR) {
        }
        process.pid = 0;
        process.exitStatus = ExitStatusOf(status);
    }
}

// Whether the program still runs; when it has ended, it is reaped and its status kept.
bool IsRunning(StartedProgram& program, int* exitStatus)
{
    int status = 0;
    pid_t ended = waitpid(program.pid, &status, WNOHANG);
    if (ended == program.pid) {
        program.pid = 0;
        *exitStatus = ExitStatusOf(status);
    }
    return ended == 0;
}

ino_t BufferObject()
{
    struct stat facts;
    return stat("/dev/shm/kelvard-system-trace", &facts) == 0 ? facts.st_ino : 0;
}

// The whole number behind "label" in keltrace status --json, or -1.
long long JsonNumber(const std::string& json, const std::string& label)
{
    nlohmann::json status = nlohmann::json::parse(json, nullptr, false);
    auto member = status.find(label);
    return member != status.end() && member->is_number_integer() ? member->get<long long>()
                                                                 : -1;
}

using TheMachine = SpoolingRunTest;

TEST_F(TheMachine, ItsBufferRecordAndSpoolerOutliveTheEndToEndTestsRunBesideThem)
{
    ASSERT_EQ(Keltrace({"emit", MACHINE_RECORD}).exitStatus, 0);
    ino_t buffer = BufferObject();
    ASSERT_NE(buffer, 0u);
    StartedProgram spooler;
    ASSERT_NO_FATAL_FAILURE(StartProgram(spooler, StagedProgram("kelvard"), {"/B64", "/F2"}));
    ASSERT_NO_FATAL_FAILURE(AwaitSynchronousReader(spooler.pid));
    ASSERT_TRUE(AwaitTerminationSemaphore()) << "the spooler never created its semaphore";

    std::vector<std::string> paths = EndToEndBinaries();
    ASSERT_EQ(paths.size(), std::size(RUNS));
    std::list<EndToEndProcess> runs;
    for (const EndToEndRun& run : RUNS) {
        std::string path = PathOfBinary(paths, run.binary);
        ASSERT_FALSE(path.empty()) << run.binary;
        std::vector<std::string> arguments = {"--gtest_brief=1"};
        if (run.filter[0] != '\0') {
            arguments.push_back(std::string("--gtest_filter=") + run.filter);
        }
        runs.push_back({run.binary, 0, -1, "", -1});
        StartEndToEnd(runs.back(), path, arguments);
        if (HasFatalFailure()) {
            FinishEndToEnd(runs, std::chrono::steady_clock::now());
            return;
        }
    }
    FinishEndToEnd(runs, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    for (const EndToEndProcess& run : runs) {
        EXPECT_EQ(run.exitStatus, 0) << run.binary << ":\n" << run.text;
    }

    int spoolerStatus = -1;
    ASSERT_TRUE(IsRunning(spooler, &spoolerStatus))
        << "the machine's spooler ended with " << spoolerStatus << ": " << spooler.unread;
    EXPECT_TRUE(IsNameBound(TerminationSocketName())) << "its semaphore is still there";
    EXPECT_EQ(BufferObject(), buffer) << "the buffer is the one defined before";
    ProgramResult status = Keltrace({"status", "--json"});
    ASSERT_EQ(status.exitStatus, 0) << status.errors;
    // The one record went to the spooler when it registered; none came after it, and nobody
    // else copied the area or took a block.
    EXPECT_EQ(JsonNumber(status.output, "recordsWritten"), 1) << status.output;
    EXPECT_EQ(JsonNumber(status.output, "recordsDelivered"), 1) << status.output;
    EXPECT_EQ(JsonNumber(status.output, "copies"), 0) << status.output;
    EXPECT_EQ(JsonNumber(status.output, "synchronousReader"), spooler.pid) << status.output;

    ProgramResult stop = RunProgram(StagedProgram("kelhalt"), {});
    EXPECT_EQ(stop.exitStatus, 0) << stop.output;
    std::string rest;
    EXPECT_EQ(FinishProgram(spooler, &rest), 0) << rest;
    EXPECT_NE(rest.find("KELVARD termination requested\n"), std::string::npos) << rest;
    ProgramResult shown = RunProgram(StagedProgram("kelfmt"), {"TRACEBUF.000", "TRACEBUF.001"});
    EXPECT_EQ(shown.exitStatus, 0) << shown.errors;
    EXPECT_NE(shown.output.find(MACHINE_RECORD), std::string::npos) << shown.output;
    EXPECT_NE(shown.errors.find("events shown: 1 of 1 read\n"), std::string::npos)
        << shown.errors;
}

} // namespace
