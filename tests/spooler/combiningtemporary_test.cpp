// The temporary file of a combining run and the protection of TRACEBUF.TRC: an interrupt
// signal while the file is written removes it and ends the run as the signal would; files that
// ended runs left are removed by the next one, and nothing else is; TRACEBUF.TRC lets no more
// users read it than its inputs do.
#include "platform/doscalls.h"
#include "platform/platformtest.h"
#include "spooler/combining.h"
#include "tests/spooler/combiningsupport.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uid_t OTHER_USER = 65534;
constexpr gid_t OTHER_GROUP = 65534;

std::string TemporaryNameOf(pid_t pid)
{
    return "TRACEBUF.TRC." + std::to_string(pid) + ".tmp";
}

// Runs the combining in a child that gets `signalNumber` at the n-th call of `call` (0: none),
// optionally with the signal ignored. Its exit status, 128 + the signal when one ended it.
int CombineInChild(const SpoolOptions& options, PlatformCall call, ULONG n, int signalNumber,
                   bool ignored)
{
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        int sink = open("/dev/null", O_WRONLY);
        struct rlimit noCore = {0, 0};
        if (sink < 0 || dup2(sink, STDOUT_FILENO) < 0 || setrlimit(RLIMIT_CORE, &noCore) != 0 ||
            (ignored && signal(signalNumber, SIG_IGN) == SIG_ERR)) {
            _exit(120);
        }
        ResetPlatformTest();
        if (signalNumber != 0) {
            RaiseSignalOnNthCall(call, n, signalNumber);
        }
        _exit(static_cast<int>(RunCombining(options) & 0xFF));
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return -1;
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// A ring of three used files, 001 the oldest, and an earlier TRACEBUF.TRC.
void WriteRingOfThree()
{
    WriteWholeFile(SpoolName(0), UsedFile(0, At(12)));
    WriteWholeFile(SpoolName(1), UsedFile(1, At(10)));
    WriteWholeFile(SpoolName(2), UsedFile(2, At(11)));
    WriteWholeFile(COMBINED, EARLIER_COMBINED);
}

// The join copies the three payloads (CopyFileBytes 1 ... 3), writes the header (DosWrite 1)
// and takes the name (DosMove 1); the copy of a lone TRACEBUF.000 is one DosCopy and one
// DosMove. A kill request at any of them removes the temporary file, leaves an earlier
// TRACEBUF.TRC as it was, and ends the process by that signal; one before the temporary file
// exists simply ends it.
TEST_F(Combining, AnInterruptWhileWritingRemovesTheTemporaryFile)
{
    struct Case {
        const char* what;
        bool lone;
        PlatformCall call;
        ULONG n;
        int signalNumber;
    };
    const Case cases[] = {
        {"SIGTERM during the scan", false, CALL_DosRead, 1, SIGTERM},
        {"SIGTERM at the first payload", false, CALL_CopyFileBytes, 1, SIGTERM},
        {"SIGTERM at the last payload", false, CALL_CopyFileBytes, 3, SIGTERM},
        {"SIGTERM at the header", false, CALL_DosWrite, 1, SIGTERM},
        {"SIGTERM at the rename", false, CALL_DosMove, 1, SIGTERM},
        {"SIGHUP at a payload", false, CALL_CopyFileBytes, 2, SIGHUP},
        {"SIGINT at a payload", false, CALL_CopyFileBytes, 2, SIGINT},
        {"SIGQUIT at a payload", false, CALL_CopyFileBytes, 2, SIGQUIT},
        {"SIGTERM at the copy", true, CALL_DosCopy, 1, SIGTERM},
        {"SIGHUP at the copy's rename", true, CALL_DosMove, 1, SIGHUP},
    };
    for (const Case& c : cases) {
        ScopedTempCwd caseDirectory;
        WriteRingOfThree();
        if (c.lone) {
            ASSERT_EQ(unlink(SpoolName(1).c_str()), 0);
            ASSERT_EQ(unlink(SpoolName(2).c_str()), 0);
        }
        FileSnapshot before = Snapshot(".");
        EXPECT_EQ(CombineInChild(options, c.call, c.n, c.signalNumber, false),
                  128 + c.signalNumber)
            << c.what;
        EXPECT_EQ(Snapshot("."), before) << c.what << ": a temporary file was left or a file changed";
    }
}

// A signal that the process ignores (nohup, a background job) stays ignored: the run goes on
// and makes TRACEBUF.TRC.
TEST_F(Combining, AnIgnoredSignalLetsTheRunFinish)
{
    for (int signalNumber : {SIGHUP, SIGINT}) {
        ScopedTempCwd caseDirectory;
        WriteRingOfThree();
        EXPECT_EQ(CombineInChild(options, CALL_CopyFileBytes, 2, signalNumber, true), 0)
            << signalNumber;
        EXPECT_EQ(ReadWholeFile(COMBINED), ExpectedCombined(caseDirectory.path, {1, 2, 0}))
            << signalNumber;
        EXPECT_EQ(DirectoryEntries(".").size(), 4u) << signalNumber;
    }
}

// A process id that no process has: a child that has ended and been waited for.
pid_t EndedProcessId()
{
    pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return child;
}

// Temporary files that killed runs left (kill -9 gives no chance to remove them) are removed by
// the next run, joining or copying; a file of a run that still goes on, names that are not a
// temporary file's, and files of another user stay.
TEST_F(Combining, LeftoversOfEndedRunsAreRemovedAndNothingElse)
{
    for (bool lone : {false, true}) {
        ScopedTempCwd caseDirectory;
        WriteRingOfThree();
        if (lone) {
            ASSERT_EQ(unlink(SpoolName(1).c_str()), 0);
            ASSERT_EQ(unlink(SpoolName(2).c_str()), 0);
        }
        pid_t ended = EndedProcessId();
        pid_t otherEnded = EndedProcessId();
        const std::string endedRun = TemporaryNameOf(ended);
        const std::vector<std::string> staying = {
            TemporaryNameOf(getppid()),                            // a process that runs
            "TRACEBUF.TRC." + std::to_string(ended) + ".tmp.keep", // other names
            "TRACEBUF.TRC.0" + std::to_string(ended) + ".tmp",
            "TRACEBUF.TRC.x" + std::to_string(ended) + ".tmp",
            "tracebuf.trc." + std::to_string(ended) + ".tmp",
        };
        WriteWholeFile(endedRun, "left by a killed run");
        for (const std::string& name : staying) {
            WriteWholeFile(name, "not a leftover");
        }
        std::set<std::string> expected = DirectoryEntries(".");
        expected.erase(endedRun);
        const std::string othersRun = TemporaryNameOf(otherEnded);
        if (geteuid() == 0) {
            WriteWholeFile(othersRun, "another user's");
            ASSERT_EQ(chown(othersRun.c_str(), OTHER_USER, OTHER_GROUP), 0);
            expected.insert(othersRun);
        }
        ResetPlatformTest();
        ASSERT_EQ(Run(), 0u) << printed.all;
        EXPECT_EQ(DirectoryEntries("."), expected) << (lone ? "copy" : "join");
        for (const std::string& name : staying) {
            EXPECT_EQ(ReadWholeFile(name), "not a leftover") << name;
        }
    }
}

// The mode and group of a file.
struct FileModeAndGroup {
    mode_t mode;
    gid_t group;
};

FileModeAndGroup ModeOf(const std::string& name)
{
    struct stat info = {};
    EXPECT_EQ(stat(name.c_str(), &info), 0) << name;
    return FileModeAndGroup{info.st_mode & 07777, info.st_gid};
}

// TRACEBUF.TRC lets read it only whom every file joined into it lets: their read bits in
// common, the group's only for a group they share. A copy of a lone TRACEBUF.000 takes its
// protection. The test's umask (022) takes nothing away from these modes.
TEST_F(Combining, TheCombinedFileIsNoMoreOpenThanItsInputs)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving files another group needs root";
    }
    struct Input {
        mode_t mode;
        gid_t group;
    };
    struct Case {
        const char* what;
        std::vector<Input> inputs;
        mode_t mode;
        gid_t group; // expected where the mode has the group's bit
    };
    const gid_t own = getegid();
    const Case cases[] = {
        {"all 0640 in one group", {{0640, OTHER_GROUP}, {0640, OTHER_GROUP}}, 0640, OTHER_GROUP},
        {"one of them 0600", {{0640, OTHER_GROUP}, {0600, OTHER_GROUP}, {0640, OTHER_GROUP}},
         0600, 0},
        {"groups differ", {{0640, OTHER_GROUP}, {0640, own}}, 0600, 0},
        {"all readable by everyone", {{0644, own}, {0644, own}}, 0644, own},
        {"write bits are not copied", {{0666, OTHER_GROUP}, {0664, OTHER_GROUP}}, 0644,
         OTHER_GROUP},
        {"a lone 0640", {{0640, OTHER_GROUP}}, 0640, OTHER_GROUP},
        {"a lone 0600", {{0600, OTHER_GROUP}}, 0600, 0},
    };
    mode_t savedMask = umask(022);
    for (const Case& c : cases) {
        ScopedTempCwd caseDirectory;
        ResetPlatformTest();
        for (size_t n = 0; n < c.inputs.size(); n++) {
            std::string name = SpoolName(static_cast<int>(n));
            WriteWholeFile(name, UsedFile(static_cast<int>(n), At(10 + static_cast<int>(n))));
            ASSERT_EQ(chown(name.c_str(), 0, c.inputs[n].group), 0);
            ASSERT_EQ(chmod(name.c_str(), c.inputs[n].mode), 0);
        }
        ASSERT_EQ(Run(), 0u) << c.what << "\n" << printed.all;
        FileModeAndGroup combined = ModeOf(COMBINED);
        EXPECT_EQ(combined.mode, c.mode) << c.what;
        if ((c.mode & 0040) != 0) {
            EXPECT_EQ(combined.group, c.group) << c.what;
        }
    }
    umask(savedMask);
}

} // namespace
