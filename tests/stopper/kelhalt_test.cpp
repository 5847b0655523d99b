// kelhalt against no spooler, a running one, a killed one, one of another user and a second
// one (which names the first as the holder of the name); signals at the spooler's console;
// the RAS block in the memory of a running spooler.
// The spooler side is termination_probe, which arms termination control exactly as kelvard does.
#include "tests/support/runprogram.h"
#include "tests/support/startprogram.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

const std::string NOT_ACTIVE = "KELVARD is not Active\n";

ProgramResult RunKelhalt(const std::vector<std::string>& arguments = {})
{
    return RunProgram(StagedProgram("kelhalt"), arguments);
}

// Starts the probe and waits until its semaphore can be opened. Lines its watcher printed
// before that (they reach the output with the probe's flush) go to *before.
void StartArmedProbe(StartedProgram& probe, const std::vector<std::string>& arguments = {},
                     std::string* before = nullptr)
{
    StartProgram(probe, TERMINATION_PROBE, arguments);
    std::string line = ReadLine(probe);
    while (before != nullptr && line != "armed" && !line.empty()) {
        *before += line + "\n";
        line = ReadLine(probe);
    }
    ASSERT_EQ(line, "armed");
}

// The probe's end once a stop has arrived: "running cleared", after "sleep ended rc=95" when the
// stop came while it slept (one that lands before its first sleep leaves no sleep to cut short;
// one that did not wake the sleep would show "rc=0" a minute later).
std::string ReadEndOfRun(StartedProgram& probe)
{
    std::string line = ReadLine(probe);
    if (line == "sleep ended rc=95") {
        line = ReadLine(probe);
    }
    return line;
}

bool IsEndOfRun(const std::string& rest)
{
    return rest == "sleep ended rc=95\nrunning cleared\n" || rest == "running cleared\n";
}

TEST(Kelhalt, WithNoSpoolerSaysSoAndEndsWithSemaphoreNotFound)
{
    ProgramResult result = RunKelhalt();
    EXPECT_EQ(result.output, NOT_ACTIVE);
    EXPECT_EQ(result.exitStatus, 187);
}

TEST(Kelhalt, StopsARunningSpoolerWhichAnnouncesItAndWakesAtOnce)
{
    StartedProgram probe;
    StartArmedProbe(probe);

    // Arguments are not looked at.
    ProgramResult stop = RunKelhalt({"/?"});
    EXPECT_EQ(stop.output, "");
    EXPECT_EQ(stop.errors, "");
    EXPECT_EQ(stop.exitStatus, 0);
    EXPECT_EQ(ReadLine(probe), "KELVARD termination requested");
    // The 60-second sleep was cut short by the interrupt.
    EXPECT_EQ(ReadEndOfRun(probe), "running cleared");

    // While the spooler still exists its semaphore stays posted: a second request fails, and
    // the spooler ends only once.
    ProgramResult again = RunKelhalt();
    EXPECT_EQ(again.output, "DosPostEventSem returned 299\n");
    EXPECT_EQ(again.exitStatus, 255); // 299 does not fit in 8 bits

    std::string rest;
    EXPECT_EQ(FinishProgram(probe, &rest), 0);
    EXPECT_EQ(rest, "");
    // Gone with its creator.
    EXPECT_EQ(RunKelhalt().exitStatus, 187);
}

// The help and version requests are answered and stop nothing: exactly these arguments, in
// any case, wherever they stand.
TEST(Kelhalt, AnswersHelpAndVersionAndLeavesARunningSpoolerRunning)
{
    const std::string usage =
        "Usage: kelhalt [--help | -h | --version]\n"
        "\n"
        "Asks the running trace spooler KELVARD to end in order, as Ctrl+C at its console\n"
        "does: it finishes the pass in progress, closes its spool files and exits.\n"
        "kelhalt does not wait for that. It stops only a spooler of its own user.\n"
        "Other arguments are ignored. kelhalt prints nothing on success; on failure one\n"
        "line, for example \"KELVARD is not Active\" when no spooler runs (exit code 187).\n";
    const std::string version = "KELHALT. Version: 4.1\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
    };
    const Case cases[] = {
        {{"--help"}, usage},   {{"-h"}, usage},           {{"-H"}, usage},
        {{"--HELP"}, usage},   {{"/x", "--help"}, usage}, {{"--version"}, version},
        {{"--Version"}, version},
    };
    // Without a spooler too the request is answered, not reported as a failure.
    ProgramResult alone = RunKelhalt({"--help"});
    EXPECT_EQ(alone.output, usage);
    EXPECT_EQ(alone.exitStatus, 0);

    StartedProgram probe;
    StartArmedProbe(probe);
    for (const Case& c : cases) {
        std::string label = testing::PrintToString(c.arguments);
        ProgramResult result = RunKelhalt(c.arguments);
        EXPECT_EQ(result.output, c.output) << label;
        EXPECT_EQ(result.errors, "") << label;
        EXPECT_EQ(result.exitStatus, 0) << label;
    }
    // Not posted by any of them: the first stop request is the one that arrives.
    ProgramResult stop = RunKelhalt({"--helpme"});
    EXPECT_EQ(stop.output, "");
    EXPECT_EQ(stop.exitStatus, 0);
    EXPECT_EQ(ReadLine(probe), "KELVARD termination requested");
    std::string rest;
    EXPECT_EQ(FinishProgram(probe, &rest), 0);
    EXPECT_TRUE(IsEndOfRun(rest)) << rest;
}

TEST(Kelhalt, AfterTheSpoolerWasKilledSaysItIsNotActive)
{
    StartedProgram probe;
    StartArmedProbe(probe);
    ASSERT_EQ(kill(probe.pid, SIGKILL), 0);
    std::string rest;
    EXPECT_EQ(FinishProgram(probe, &rest), 128 + SIGKILL);

    ProgramResult result = RunKelhalt();
    EXPECT_EQ(result.output, NOT_ACTIVE);
    EXPECT_EQ(result.exitStatus, 187);
}

TEST(Kelhalt, RunByAnotherUserCannotStopTheSpooler)
{
    StartedProgram probe;
    StartArmedProbe(probe);

    ProgramResult stranger = RunProgram(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", StagedProgram("kelhalt")});
    // Told whose it is: root's, which another user may not stop.
    EXPECT_EQ(stranger.output, "KELVARD termination semaphore is held by uid 0 (root), pid " +
                                   std::to_string(probe.pid) + ", which this user may not stop\n");
    EXPECT_EQ(stranger.exitStatus, 5) << "ERROR_ACCESS_DENIED (126: setpriv could not run kelhalt)";

    // The spooler did not hear of it; its own user still stops it.
    EXPECT_EQ(RunKelhalt().exitStatus, 0);
    EXPECT_EQ(ReadLine(probe), "KELVARD termination requested");
    std::string rest;
    EXPECT_EQ(FinishProgram(probe, &rest), 0);
    EXPECT_TRUE(IsEndOfRun(rest)) << rest;
}

TEST(Kelhalt, StopsTheFirstOfTwoSpoolersAndTheSecondReportsTheDuplicateName)
{
    StartedProgram first;
    StartArmedProbe(first);
    StartedProgram second;
    std::string secondOutput;
    StartArmedProbe(second, {}, &secondOutput);

    // The second names the holder of the name on standard error: the first.
    std::string holderLine = "\\SEM32\\KELVARD\\TERMINATE is held by uid 0 (root), pid " +
                             std::to_string(first.pid);
    if (secondOutput.find(holderLine + "\n") == std::string::npos) {
        ReadThrough(second, holderLine);
    }
    // The second is stoppable only from its console. It is ended while the first still holds
    // the name, so that its watcher has met the name taken whenever it ran.
    ASSERT_EQ(kill(second.pid, SIGINT), 0);
    std::string rest;
    EXPECT_EQ(FinishProgram(second, &rest), 0);
    secondOutput += rest;
    EXPECT_NE(secondOutput.find("DosCreateEventSem returned 285\n"), std::string::npos)
        << secondOutput;
    EXPECT_NE(secondOutput.find("running cleared\n"), std::string::npos) << secondOutput;
    EXPECT_EQ(secondOutput.find("KELVARD termination requested"), std::string::npos)
        << secondOutput;

    EXPECT_EQ(RunKelhalt().exitStatus, 0);
    EXPECT_EQ(ReadLine(first), "KELVARD termination requested");
    EXPECT_EQ(ReadEndOfRun(first), "running cleared");
    EXPECT_EQ(FinishProgram(first, &rest), 0);
}

TEST(TerminationSignals, CtrlCBreakAndKillRequestsEndTheRunInOrder)
{
    for (int signalNumber : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
        StartedProgram probe;
        StartArmedProbe(probe);
        ASSERT_EQ(kill(probe.pid, signalNumber), 0);
        EXPECT_EQ(ReadEndOfRun(probe), "running cleared") << strsignal(signalNumber);
        std::string rest;
        EXPECT_EQ(FinishProgram(probe, &rest), 0) << strsignal(signalNumber);
    }
}

TEST(TerminationSignals, TheHandlerDoesNotSwallowAMemoryFault)
{
    StartedProgram probe;
    StartArmedProbe(probe, {"fault"});
    std::string rest;
    int status = FinishProgram(probe, &rest);
    // Killed by the fault (or, in a sanitizer build, ended by its report): never resumed.
    EXPECT_NE(status, 0);
    EXPECT_EQ(rest.find("running cleared"), std::string::npos) << rest;
}

// Every place in the readable and writable memory of `pid` where `text` stands, with the bytes
// that follow it.
std::vector<std::string> FindInMemory(pid_t pid, const std::string& text, size_t following)
{
    std::vector<std::string> hits;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::ifstream memory("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range;
        std::string permissions;
        fields >> range >> permissions;
        if (permissions.size() < 2 || permissions[0] != 'r' || permissions[1] != 'w') {
            continue;
        }
        size_t dash = range.find('-');
        unsigned long start = std::stoul(range.substr(0, dash), nullptr, 16);
        unsigned long end = std::stoul(range.substr(dash + 1), nullptr, 16);
        // The block lies in the program's data; huge reservations (a sanitizer's shadow
        // memory) are passed over.
        if (end - start > 64ul * 1024 * 1024) {
            continue;
        }
        std::string bytes(end - start, '\0');
        memory.clear();
        memory.seekg(static_cast<std::streamoff>(start));
        if (!memory.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
            continue;
        }
        for (size_t at = bytes.find(text); at != std::string::npos;
             at = bytes.find(text, at + 1)) {
            hits.push_back(bytes.substr(at + text.size(), following));
        }
    }
    return hits;
}

TEST(RasDataBlock, AMemoryScanOfARunningSpoolerFindsTheBlockAndItsFields)
{
    StartedProgram probe;
    StartArmedProbe(probe);
    // The probe set the selector to 0x1234 and the last file number to 7.
    std::vector<std::string> hits = FindInMemory(probe.pid, "KELVARD RAS DATA", 4);
    ASSERT_EQ(hits.size(), 1u) << "the eye-catcher stands once, in the block";
    EXPECT_EQ(hits[0], std::string("\x34\x12\x07\x00", 4));
}

} // namespace
