// The system trace buffer taken away under a running spooler: removed (keltrace off), wedged by
// a writer killed or stopped while it held the buffer's lock; and the synchronous reader's name
// flooded by another user.
#include "tests/stress/stress.h"
#include "tests/support/files.h"
#include "tests/support/lockholder.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One row for each spooling mode, because the two modes end differently when the buffer goes:
// asynchronous with exit code 21, synchronous with 8. lastLine is held without its line end, which
// the test adds when it compares.
struct RemovalCase {
    StressMode mode;
    std::vector<std::string> arguments;
    std::string writtenLine; // begins the progress line of each file written
    int exitCode;
    std::string lastLine;
    const char* name;
};

using FacilityUnderASpooler = SpoolingRunTest;

TEST_F(FacilityUnderASpooler, RemovingTheBufferEndsTheRunWithItsLineAndKeepsTheFiles)
{
    const RemovalCase cases[] = {
        {ASYNCHRONOUS, {"/T5", "/F8"}, "Last file written: ", 21, "Unable get STDA. rc=21",
         "asynchronous"},
        {SYNCHRONOUS, {"/B64", "/F8"}, "TRACEBUF.", 8, "A System Trace buffer is not defined.",
         "synchronous"},
    };
    for (const RemovalCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempCwd runDirectory;
        // The result of "off" is ignored, since there may be no buffer to remove. Only the "on"
        // that follows has to succeed.
        Keltrace({"off"});
        ASSERT_EQ(Keltrace({"on", "--flush-ms", "5"}).exitStatus, 0);
        StartedProgram generator;
        ASSERT_NO_FATAL_FAILURE(StartGenerator(generator, 20000));
        StartedProgram spooler;
        ASSERT_NO_FATAL_FAILURE(StartSpooler(spooler, c.mode, c.arguments));
        int written = 0;
        // Each line that begins with the prefix adds 1, and one shorter than the prefix compares
        // unequal and adds 0. The bound of 100 lines ends the loop when the spooler prints
        // something else.
        for (int lines = 0; written < 2 && lines < 100; lines++) {
            written += ReadLine(spooler).compare(0, c.writtenLine.size(), c.writtenLine) == 0;
        }
        ASSERT_EQ(written, 2);
        // The generator is ended first, so that none of its records are being written while the
        // buffer is removed.
        ASSERT_NO_FATAL_FAILURE(StopGenerator(generator));
        ProgramResult off = Keltrace({"off"});
        ASSERT_EQ(off.exitStatus, 0) << off.errors;
        std::string rest;
        EXPECT_EQ(FinishProgram(spooler, &rest), c.exitCode) << rest;
        // The sizes are unsigned, so without this check the subtraction in the next line would
        // wrap on short output. For "Unable get STDA. rc=21", 22 characters, at least 23 are
        // needed with the line end.
        ASSERT_GE(rest.size(), c.lastLine.size() + 1) << rest;
        EXPECT_EQ(rest.substr(rest.size() - c.lastLine.size() - 1), c.lastLine + "\n");
        // The line may come only once: a spooler that repeated it at each attempt would still pass
        // the comparison above.
        EXPECT_EQ(CountLines(rest, c.lastLine), 1) << rest;

        SpoolFilesSeen seen = ExpectSpoolFilesComplete(c.mode, 8);
        // Two progress lines were read before the removal, and a ring of eight has not come round
        // after two writes, so at least two files are in use.
        EXPECT_GE(seen.used, 2);
        ExpectCombineSucceeds();
        std::string why;
        EXPECT_TRUE(CombinedFileMatchesSpoolFiles(8, &why)) << why;
    }
}

TEST_F(FacilityUnderASpooler, AWriterKilledHoldingTheLockDoesNotStopTheSpooler)
{
    const struct {
        StressMode mode;
        std::vector<std::string> arguments;
        std::string writtenLine;
        const char* name;
    } cases[] = {
        {ASYNCHRONOUS, {"/T5", "/F40"}, "Last file written: ", "asynchronous"},
        {SYNCHRONOUS, {"/B64", "/F40"}, "TRACEBUF.", "synchronous"},
    };
    // Seeded once outside the loop, so that the second case goes on in the same random sequence
    // and does not repeat the first one's wait.
    std::mt19937_64 random(StressSeed("lock holder"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempCwd runDirectory;
        Keltrace({"off"});
        ASSERT_EQ(Keltrace({"on", "--flush-ms", "5"}).exitStatus, 0);
        StartedProgram spooler;
        // The spooler is started before the lock is taken, so that a run already under way meets
        // the held lock and not its start.
        ASSERT_NO_FATAL_FAILURE(StartSpooler(spooler, c.mode, c.arguments));
        HeldChild lockHolder;
        pid_t holder = StartLockHolder(lockHolder);
        ASSERT_GT(holder, 0) << "the child did not take the lock";
        // The spooler meets the held lock at its next copy.
        WaitRandomMoment(random, 30000);
        // SIGKILL cannot be caught, so the holder has no chance to release the lock; the processes
        // that want it next have to get past it.
        ASSERT_EQ(kill(holder, SIGKILL), 0);
        // 128 + 9 = 137 shows that the child died of the signal and did not end by itself. The
        // wait also makes sure it is gone before new records are written.
        ASSERT_EQ(WaitHeldChild(lockHolder), 128 + SIGKILL);
        // Writers and the spooler go on: records written now are spooled.
        ProgramResult generate =
            Keltrace({"generate", "--rate", "20000", "--size", "64", "--count", "2000"});
        // The generator is a writer too, so its success shows that the dead holder's lock does not
        // keep out new writers either.
        ASSERT_EQ(generate.exitStatus, 0) << generate.errors;
        int written = 0;
        for (int lines = 0; written < 3 && lines < 200; lines++) {
            written += ReadLine(spooler).compare(0, c.writtenLine.size(), c.writtenLine) == 0;
        }
        EXPECT_EQ(written, 3) << "the spooler stopped writing";
        ASSERT_NO_FATAL_FAILURE(StopWithKelhalt());
        std::string rest;
        EXPECT_EQ(FinishProgram(spooler, &rest), 0) << rest;
        SpoolFilesSeen seen = ExpectSpoolFilesComplete(c.mode, 40);
        EXPECT_GE(seen.used, 3);
        ExpectCombineSucceeds();
        std::string why;
        EXPECT_TRUE(CombinedFileMatchesSpoolFiles(40, &why)) << why;
    }
}

// How a run with a stopped lock holder goes on once the spooler said who holds the lock.
enum AfterTheHolder { STOP_BY_KELHALT, STOP_BY_SIGTERM, HOLDER_GOES_ON };

// Reads the spooler's lines up to the one that names the stopped holder; false when it does not
// come among the next `limit` lines.
bool ReadUntilHolderNamed(StartedProgram& spooler, pid_t holder, int limit, std::string* seen)
{
    const std::string named = "The system trace buffer's lock is held by process " +
                              std::to_string(holder) + ", which is stopped.";
    for (int lines = 0; lines < limit; lines++) {
        std::string line = ReadLine(spooler);
        *seen += line + "\n";
        // The whole line has to match, pid included, so a message about another process does not
        // count. Lines read on the way stay in `seen` for the caller's failure message.
        if (line == named) {
            return true;
        }
        // A pid of 0 or an empty line is taken as the end of the output, which saves reading on to
        // the limit. An empty line within the output would end the search too, so the caller has
        // to be past any such line.
        if (spooler.pid == 0 || line.empty()) {
            return false;
        }
    }
    return false;
}

// Both modes are run with three endings each. Where the holder goes on, the spooler has to write
// again and end with 0; where it stays stopped, kelhalt or SIGTERM has to end the wait, and the
// run gives 121.
TEST_F(FacilityUnderASpooler, AWriterStoppedHoldingTheLockIsNamedWaitedOutAndAStopStillEndsTheRun)
{
    const struct {
        StressMode mode;
        std::vector<std::string> arguments;
        std::string writtenLine;
        AfterTheHolder after;
        const char* name;
    } cases[] = {
        {ASYNCHRONOUS, {"/T50", "/F8"}, "Last file written: ", STOP_BY_KELHALT,
         "asynchronous, kelhalt"},
        {ASYNCHRONOUS, {"/T50", "/F8"}, "Last file written: ", STOP_BY_SIGTERM,
         "asynchronous, SIGTERM"},
        {ASYNCHRONOUS, {"/T50", "/F8"}, "Last file written: ", HOLDER_GOES_ON,
         "asynchronous, the holder goes on"},
        {SYNCHRONOUS, {"/B64", "/F8"}, "TRACEBUF.", STOP_BY_KELHALT, "synchronous, kelhalt"},
        {SYNCHRONOUS, {"/B64", "/F8"}, "TRACEBUF.", STOP_BY_SIGTERM, "synchronous, SIGTERM"},
        {SYNCHRONOUS, {"/B64", "/F8"}, "TRACEBUF.", HOLDER_GOES_ON,
         "synchronous, the holder goes on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempCwd runDirectory;
        Keltrace({"off"});
        ASSERT_EQ(Keltrace({"on", "--flush-ms", "5"}).exitStatus, 0);
        StartedProgram spooler;
        ASSERT_NO_FATAL_FAILURE(StartSpooler(spooler, c.mode, c.arguments));
        pid_t holder = StartStoppedLockHolder();
        ASSERT_GT(holder, 0) << "the child did not stop inside the lock";
        std::string seen;
        bool named = ReadUntilHolderNamed(spooler, holder, 500, &seen);
        // The holder is killed before the assertion, because a failed ASSERT returns from the test
        // at once and would leave a stopped process inside the lock.
        if (!named) {
            KillLockHolder(holder);
        }
        ASSERT_TRUE(named) << "the spooler did not name the holder:\n" << seen;

        std::string rest;
        if (c.after == HOLDER_GOES_ON) {
            EXPECT_EQ(ContinueLockHolder(holder), 0);
            // One new record gives the spooler something to write once the lock is free again.
            ProgramResult emit = Keltrace({"emit", "after", "the", "holder"});
            EXPECT_EQ(emit.exitStatus, 0) << emit.errors;
            int written = 0;
            for (int lines = 0; written < 1 && lines < 200; lines++) {
                written += ReadLine(spooler).compare(0, c.writtenLine.size(), c.writtenLine) == 0;
            }
            EXPECT_EQ(written, 1) << "the spooler did not go on";
            ASSERT_NO_FATAL_FAILURE(StopWithKelhalt());
            EXPECT_EQ(FinishProgram(spooler, &rest), 0) << rest;
        } else {
            // The holder stays stopped: only the stop ends the wait, with its code.
            if (c.after == STOP_BY_KELHALT) {
                // Not wrapped in an ASSERT, as in the other branch: a return here would skip
                // ContinueLockHolder below and leave the holder stopped with the lock.
                StopWithKelhalt();
            } else {
                EXPECT_EQ(kill(spooler.pid, SIGTERM), 0);
            }
            EXPECT_EQ(FinishProgram(spooler, &rest), 121) << rest;
            const std::string last = "Unable get STDA. rc=121\n";
            EXPECT_TRUE(rest.size() >= last.size() &&
                        rest.compare(rest.size() - last.size(), last.size(), last) == 0)
                << rest;
            // The holder is resumed only after the spooler has ended, so the run cannot have ended
            // because the lock came free.
            EXPECT_EQ(ContinueLockHolder(holder), 0);
        }
        ExpectSpoolFilesComplete(c.mode, 8);
    }
}

// The CPU time a process has used so far, in clock ticks (user and system, /proc).
long CpuTicksOf(pid_t pid)
{
    std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself hold blanks or a ')', so the fields are counted from the
    // last one. If the file could not be read there is none, and the result is -1.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    // utime and stime are fields 14 and 15; the state, field 3, follows the name.
    const char* at = stat.c_str() + close + 2;
    // Starts at field 3 and steps over one blank in each of 11 rounds, which leaves `at` on field
    // 14.
    for (int field = 3; field < 14; field++) {
        at = strchr(at, ' ');
        if (at == nullptr) {
            return -1;
        }
        at++;
    }
    char* end = nullptr;
    // strtol leaves `end` just behind utime, and the next call skips the blank and reads stime.
    long user = strtol(at, &end, 10);
    long system = strtol(end, nullptr, 10);
    return user + system;
}

// In a child as nobody: sends datagrams to the synchronous reader's name for `seconds`, as
// fast as it can, whatever the sends give; returns the child.
pid_t StartNameFlood(double seconds)
{
    // The parent gets the child's pid, or -1 when the fork failed, which the caller's check for a
    // pid above 0 catches.
    pid_t child = fork();
    if (child != 0) {
        return child;
    }
    // Groups and group id are given up before the user id, because without root's user id the
    // process could no longer change them.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || setgroups(0, nullptr) != 0 ||
        setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
        // _exit keeps the forked copy of the test program from running exit handlers or writing
        // out buffered output a second time. The codes 100 and 101 tell the caller which step
        // failed.
        _exit(100);
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) {
        _exit(101);
    }
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The leading zero byte puts the name in Linux's abstract socket namespace, where every byte
    // within the length counts. So sizeof less one is used: 1 + 26 = 27 bytes, without the
    // literal's closing zero, which would make it another name. strlen would give 0.
    static const char name[] = "\0kelvard-synchronous-reader";
    memcpy(address.sun_path, name, sizeof name - 1);
    socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) +
                                              sizeof name - 1);
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        // The clock is read once per 1000 sends, so that nearly all the time goes into sending;
        // the flood may overrun its end by one such batch. MSG_DONTWAIT makes a send to a full
        // queue fail at once and not block.
        for (int k = 0; k < 1000; k++) {
            (void)sendto(fd, "W", 1, MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<struct sockaddr*>(&address), length);
        }
    }
    _exit(0);
}

TEST_F(FacilityUnderASpooler, AFloodAtTheReadersNameCostsTheSpoolerNothingAndWakesStillWork)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to flood as another user";
    }
    ScopedTempCwd runDirectory;
    Keltrace({"off"});
    ASSERT_EQ(Keltrace({"on", "--flush-ms", "5"}).exitStatus, 0);
    StartedProgram spooler;
    ASSERT_NO_FATAL_FAILURE(StartSpooler(spooler, SYNCHRONOUS, {"/B64", "/F4"}));
    // Taken once the spooler is up, so that its start is not counted. No generator runs here,
    // which leaves the flood as the load being measured.
    long before = CpuTicksOf(spooler.pid);
    ASSERT_GE(before, 0);
    pid_t flood = StartNameFlood(1.0);
    ASSERT_GT(flood, 0);
    int status = 0;
    ASSERT_EQ(waitpid(flood, &status, 0), flood);
    // An exit code of 100 or 101 would mean that nothing was sent, and the small CPU figure below
    // would then prove nothing.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    long after = CpuTicksOf(spooler.pid);
    // A second of flooding; a reader woken by it spends most of that second (100 ticks).
    EXPECT_LE(after - before, 5) << "ticks of CPU the spooler spent during the flood";

    ProgramResult emit = Keltrace({"emit", "after", "the", "flood"});
    EXPECT_EQ(emit.exitStatus, 0) << emit.errors;
    // A real record still has to reach the first spool file after the flood. A failure here does
    // not end the test, so the spooler is still stopped below.
    EXPECT_NO_FATAL_FAILURE(
        ReadThrough(spooler, "TRACEBUF.000 written to disk for the first time."));
    ASSERT_NO_FATAL_FAILURE(StopWithKelhalt());
    std::string rest;
    EXPECT_EQ(FinishProgram(spooler, &rest), 0) << rest;
}

} // namespace
