// The system trace buffer taken away under a running spooler: removed (keltrace off), and
// wedged by a writer killed while it held the buffer's lock.
#include "tests/stress/stress.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"
#include "tracefacility/layout.h"
#include "tracefacility/lock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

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
        Keltrace({"off"});
        ASSERT_EQ(Keltrace({"on", "--flush-ms", "5"}).exitStatus, 0);
        StartedProgram generator;
        ASSERT_NO_FATAL_FAILURE(StartGenerator(generator, 20000));
        StartedProgram spooler;
        ASSERT_NO_FATAL_FAILURE(StartSpooler(spooler, c.mode, c.arguments));
        int written = 0;
        for (int lines = 0; written < 2 && lines < 100; lines++) {
            written += ReadLine(spooler).compare(0, c.writtenLine.size(), c.writtenLine) == 0;
        }
        ASSERT_EQ(written, 2);
        ASSERT_NO_FATAL_FAILURE(StopGenerator(generator));
        ProgramResult off = Keltrace({"off"});
        ASSERT_EQ(off.exitStatus, 0) << off.errors;
        std::string rest;
        EXPECT_EQ(FinishProgram(spooler, &rest), c.exitCode) << rest;
        ASSERT_GE(rest.size(), c.lastLine.size() + 1) << rest;
        EXPECT_EQ(rest.substr(rest.size() - c.lastLine.size() - 1), c.lastLine + "\n");
        EXPECT_EQ(CountLines(rest, c.lastLine), 1) << rest;

        SpoolFilesSeen seen = ExpectSpoolFilesComplete(c.mode, 8);
        EXPECT_GE(seen.used, 2);
        ExpectCombineSucceeds();
        std::string why;
        EXPECT_TRUE(CombinedFileMatchesSpoolFiles(8, &why)) << why;
    }
}

// Forks a child that takes the buffer's lock and waits to be killed; returns its process id
// once it holds the lock, or -1.
pid_t StartLockHolder()
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return -1;
    }
    pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        FacilityAttachment attachment{};
        if (AttachTraceBuffer(attachment) != FACILITY_OK ||
            LockTraceBuffer(attachment) != FACILITY_OK ||
            write(ready[1], "L", 1) != 1) {
            _exit(100);
        }
        for (;;) {
            pause();
        }
    }
    close(ready[1]);
    char locked = 0;
    ssize_t got = child > 0 ? read(ready[0], &locked, 1) : -1;
    close(ready[0]);
    if (got != 1 && child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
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
    std::mt19937_64 random(StressSeed("lock holder"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempCwd runDirectory;
        Keltrace({"off"});
        ASSERT_EQ(Keltrace({"on", "--flush-ms", "5"}).exitStatus, 0);
        StartedProgram spooler;
        ASSERT_NO_FATAL_FAILURE(StartSpooler(spooler, c.mode, c.arguments));
        pid_t holder = StartLockHolder();
        ASSERT_GT(holder, 0) << "the child did not take the lock";
        // The spooler meets the held lock at its next copy.
        WaitRandomMoment(random, 30000);
        ASSERT_EQ(kill(holder, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(holder, &status, 0), holder);
        // Writers and the spooler go on: records written now are spooled.
        ProgramResult generate =
            Keltrace({"generate", "--rate", "20000", "--size", "64", "--count", "2000"});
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

} // namespace
