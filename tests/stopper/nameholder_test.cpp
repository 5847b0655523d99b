// Who holds the termination semaphore's name, against the installed kelvard and kelhalt: a
// process of another user that bound it first (run as that user through setpriv), a spooler
// stopped by SIGSTOP, a holder that answers the open but not the post, and a spooler killed.
// Each test runs in the private namespace of the suite and ends what it started.
#include "platform/os2error.h"
#include "platform/semholder.h"
#include "spooler/terminatesem.h"
#include "tests/support/runprogram.h"
#include "tests/support/spoolingrun.h"
#include "tests/support/startprogram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <pwd.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uid_t OTHER_USER = 65534;
constexpr int NO_ANSWER_EXIT = 121;   // ERROR_SEM_TIMEOUT
constexpr int KELHALT_DEADLINE_S = 20; // far beyond kelhalt's own bound
const std::string NOT_ACTIVE = "KELVARD is not Active\n";
const std::string NAME_HELD = "\\SEM32\\KELVARD\\TERMINATE is held by ";

using NameHolder = SpoolingRunTest;

// "uid N (name), pid P", the user's name as the system's user database gives it.
std::string HolderText(uid_t uid, pid_t pid)
{
    const struct passwd* user = getpwuid(uid);
    std::string name = user != nullptr ? std::string(" (") + user->pw_name + ")" : "";
    return "uid " + std::to_string(uid) + name + ", pid " + std::to_string(pid);
}

// Polls until `pid` holds the termination semaphore's name; fails the test after 20 seconds.
void AwaitHolder(pid_t pid)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        EventSemHolder holder = {};
        if (QueryEventSemHolder(TERMINATION_SEMAPHORE_NAME, &holder) == NO_ERROR &&
            holder.pid == pid) {
            return;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the name was never taken";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Polls until the kernel shows `pid` stopped; fails the test after 20 seconds.
void AwaitStopped(pid_t pid)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pidField;
        std::string command;
        std::string state;
        stat >> pidField >> command >> state;
        if (state == "T") {
            return;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never stopped: " << state;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// kelhalt, ended by the test if it has not ended by itself within KELHALT_DEADLINE_S.
ProgramResult BoundedKelhalt(const std::vector<std::string>& prefix = {})
{
    std::vector<std::string> arguments = prefix;
    std::string program = StagedProgram("kelhalt");
    if (!prefix.empty()) {
        arguments.push_back(program);
        program = "/usr/bin/setpriv";
    }
    StartedProgram kelhalt;
    StartProgram(kelhalt, program, arguments);
    ProgramResult result = {0, "", ""};
    result.exitStatus = FinishProgram(kelhalt, &result.output, KELHALT_DEADLINE_S);
    return result;
}

void StartSquatter(StartedProgram& squatter, bool asOtherUser, const std::string& mode = "")
{
    std::vector<std::string> arguments;
    std::string program = NAME_SQUATTER;
    if (asOtherUser) {
        arguments = {"--reuid=" + std::to_string(OTHER_USER),
                     "--regid=" + std::to_string(OTHER_USER), "--clear-groups", program};
        program = "/usr/bin/setpriv";
    }
    if (!mode.empty()) {
        arguments.push_back(mode);
    }
    StartProgram(squatter, program, arguments);
    ASSERT_EQ(ReadLine(squatter), "squatting");
}

// Another user bound the name before root's spooler: root's kelhalt names the squatter and
// fails without asking it anything; root's kelvard reports the name taken, says by whom, and
// spools on until its console stops it.
TEST_F(NameHolder, RootStopsNoSquatterOfAnotherUserAndSaysWhoItIs)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a squatter as another user";
    }
    StartedProgram squatter;
    ASSERT_NO_FATAL_FAILURE(StartSquatter(squatter, true));
    std::string holder = HolderText(OTHER_USER, squatter.pid);

    ProgramResult stop = BoundedKelhalt();
    EXPECT_EQ(stop.exitStatus, 5) << "ERROR_ACCESS_DENIED";
    EXPECT_EQ(stop.output, "KELVARD termination semaphore is held by " + holder +
                               ", which this user may not stop\n");

    StartedProgram spooler;
    StartProgram(spooler, StagedProgram("kelvard"), {"/T1000", "/F2"});
    // The banner, the option lines and the watcher's lines, in the order the two streams met.
    std::string seen;
    bool named = false;
    for (int lines = 0; lines < 20 && !named; lines++) {
        std::string line = ReadLine(spooler);
        named = line == NAME_HELD + holder;
        seen += line + "\n";
    }
    EXPECT_TRUE(named) << seen;
    ASSERT_EQ(kill(spooler.pid, SIGINT), 0);
    std::string rest;
    EXPECT_EQ(FinishProgram(spooler, &rest), 0);
    seen += rest;
    EXPECT_NE(seen.find("DosCreateEventSem returned 285\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Last file written: TRACEBUF.000\n"), std::string::npos) << seen;

    // The squatter was asked nothing, and is still there.
    EXPECT_EQ(kill(squatter.pid, 0), 0);
    EXPECT_EQ(FinishProgram(squatter, &rest), 0);
    EXPECT_EQ(rest, "");
}

// A spooler stopped by SIGSTOP answers nothing: kelhalt says so with its pid, within its bound,
// and ends with its own code. Resumed, the spooler is stopped by kelhalt as ever.
TEST_F(NameHolder, AStoppedSpoolerDoesNotAnswerAndOnceResumedEndsInOrder)
{
    StartedProgram spooler;
    StartProgram(spooler, StagedProgram("kelvard"), {"/T60000", "/F2"});
    ReadThrough(spooler, "Sleep time: 60000");
    ASSERT_NO_FATAL_FAILURE(AwaitHolder(spooler.pid));
    ASSERT_EQ(kill(spooler.pid, SIGSTOP), 0);
    ASSERT_NO_FATAL_FAILURE(AwaitStopped(spooler.pid));

    ProgramResult stop = BoundedKelhalt();
    EXPECT_EQ(stop.exitStatus, NO_ANSWER_EXIT);
    EXPECT_EQ(stop.output, "KELVARD (pid " + std::to_string(spooler.pid) + ") does not answer\n");

    ASSERT_EQ(kill(spooler.pid, SIGCONT), 0);
    ProgramResult resumed = BoundedKelhalt();
    EXPECT_EQ(resumed.exitStatus, 0) << resumed.output;
    EXPECT_EQ(ReadLine(spooler), "KELVARD termination requested");
    std::string rest;
    EXPECT_EQ(FinishProgram(spooler, &rest), 0) << rest;
}

// A holder of this user that answers the open and then nothing, as a spooler stopped between
// the two: the post is not answered either, and kelhalt says so.
TEST_F(NameHolder, AHolderThatLeavesThePostUnansweredDoesNotAnswer)
{
    StartedProgram squatter;
    ASSERT_NO_FATAL_FAILURE(StartSquatter(squatter, false, "open-only"));
    ProgramResult stop = BoundedKelhalt();
    EXPECT_EQ(stop.exitStatus, NO_ANSWER_EXIT);
    EXPECT_EQ(stop.output, "KELVARD (pid " + std::to_string(squatter.pid) + ") does not answer\n");
    std::string rest;
    EXPECT_EQ(FinishProgram(squatter, &rest), 0);
    EXPECT_EQ(rest, "open\npost\n");
}

// The name goes with a spooler killed by SIGKILL, also one that was stopped.
TEST_F(NameHolder, AKilledSpoolerLeavesNoName)
{
    StartedProgram spooler;
    StartProgram(spooler, StagedProgram("kelvard"), {"/T60000", "/F2"});
    ReadThrough(spooler, "Sleep time: 60000");
    ASSERT_NO_FATAL_FAILURE(AwaitHolder(spooler.pid));
    ASSERT_EQ(kill(spooler.pid, SIGSTOP), 0);
    ASSERT_EQ(kill(spooler.pid, SIGKILL), 0);
    std::string rest;
    EXPECT_EQ(FinishProgram(spooler, &rest), 128 + SIGKILL);
    ProgramResult stop = BoundedKelhalt();
    EXPECT_EQ(stop.exitStatus, 187);
    EXPECT_EQ(stop.output, NOT_ACTIVE);
}

} // namespace
