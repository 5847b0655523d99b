// What keltrace prints is part of what it does: when standard output cannot be written (a
// full device), every command that prints ends with exit status 1 and one line saying so.
#include "tests/support/runprogram.h"
#include "tests/tracefacility/buffertest.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>

namespace {

// keltrace with standard output to /dev/full and standard error kept.
ProgramResult RunKeltraceToFullDevice(const std::vector<std::string>& arguments)
{
    ProgramResult result{-1, std::string(), std::string()};
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    pid_t child = fork();
    if (child == 0) {
        int full = open("/dev/full", O_WRONLY);
        int devNull = open("/dev/null", O_RDONLY);
        ExecInChild(StagedProgram("keltrace"), arguments, std::string(), devNull, full,
                    errPipe[1]);
    }
    close(errPipe[1]);
    char buffer[4096];
    ssize_t got;
    while ((got = read(errPipe[0], buffer, sizeof buffer)) != 0) {
        if (got > 0) {
            result.errors.append(buffer, static_cast<size_t>(got));
        } else if (errno != EINTR) {
            break;
        }
    }
    close(errPipe[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitStatus = ExitStatusOf(status);
    return result;
}

using KeltraceOutput = SystemTraceBufferTest;

TEST_F(KeltraceOutput, AFullStandardOutputIsAFailure)
{
    const std::string full = "keltrace: cannot write standard output: No space left on device\n";
    // Without a buffer: the answer "defined: no" cannot be written either.
    ProgramResult none = RunKeltraceToFullDevice({"status"});
    EXPECT_EQ(none.exitStatus, 1);
    EXPECT_EQ(none.errors, full);
    Define();
    const std::vector<std::vector<std::string>> printing = {
        {"--help"},
        {"status"},
        {"status", "--json"},
        {"generate", "--rate", "0", "--size", "16", "--count", "5"},
    };
    for (const auto& arguments : printing) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        ProgramResult run = RunKeltraceToFullDevice(arguments);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.errors, full);
    }
    // Commands that print nothing are not touched by it.
    ProgramResult emit = RunKeltraceToFullDevice({"emit", "quiet"});
    EXPECT_EQ(emit.exitStatus, 0) << emit.errors;
    EXPECT_EQ(emit.errors, "");
    ProgramResult off = RunKeltraceToFullDevice({"off"});
    EXPECT_EQ(off.exitStatus, 0) << off.errors;
}

} // namespace
