// Temporary files that outlive their writer: the removal of one when an interrupt signal ends
// the process, and the removal of those whose writers have ended.
#include "platform/interruptremoval.h"
#include "platform/leftovers.h"
#include "tests/platform/platformsupport.h"
#include "tests/support/files.h"

#include <csignal>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr gid_t OTHER_GROUP = 65534;

using PlatformLeftoverTest = TempDirTest;

// In a child: sets the removal of `name` (then, with `cleared`, clears it again), makes `name`
// a file of `owner` where given, ignores the signal with `ignored`, and raises `signalNumber`.
// Its exit status: 128 + the signal when that ended it, 0 when it lived on.
int RaiseWithRemoval(const std::string& name, int signalNumber, bool cleared, bool ignored)
{
    return RunInChild([&]() {
        struct rlimit noCore = {0, 0};
        if (setrlimit(RLIMIT_CORE, &noCore) != 0 || SetInterruptRemoval(name.c_str()) != 0 ||
            (cleared && ClearInterruptRemoval() != 0)) {
            return 200;
        }
        if (ignored && signal(signalNumber, SIG_IGN) == SIG_ERR) {
            return 201;
        }
        raise(signalNumber);
        return 0;
    });
}

// Each interrupt signal removes the file and then ends the process as it would have.
TEST_F(PlatformLeftoverTest, AnInterruptRemovesTheFileAndEndsTheProcess)
{
    for (int signalNumber : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
        WriteWholeFile(PathOf("run.tmp"), "half written");
        EXPECT_EQ(RaiseWithRemoval(PathOf("run.tmp"), signalNumber, false, false),
                  128 + signalNumber);
        EXPECT_EQ(FileSize(PathOf("run.tmp")), -1) << signalNumber;
    }
}

// An OS/2 name is found as DosOpen finds it: relative to the current directory, any case,
// backslashes; the file is removed wherever the current directory is when the signal comes.
TEST_F(PlatformLeftoverTest, TheNameIsResolvedWhenTheRemovalIsSet)
{
    WriteWholeFile(PathOf("Run.Tmp"), "half written");
    int status = RunInChild([&]() {
        if (chdir(dir.c_str()) != 0 || SetInterruptRemoval("RUN.TMP") != 0 || chdir("/") != 0) {
            return 200;
        }
        raise(SIGTERM);
        return 0;
    });
    EXPECT_EQ(status, 128 + SIGTERM);
    EXPECT_EQ(FileSize(PathOf("Run.Tmp")), -1);
}

// Nothing is removed once the removal is cleared, when the signal is ignored (and then the
// process lives on), or when the name no longer is a file of this user: a directory, a
// symbolic link (whose target stays too), another user's file.
TEST_F(PlatformLeftoverTest, OnlyAnArmedRemovalOfAnOwnFileRemovesIt)
{
    WriteWholeFile(PathOf("run.tmp"), "kept");
    EXPECT_EQ(RaiseWithRemoval(PathOf("run.tmp"), SIGTERM, true, false), 128 + SIGTERM);
    EXPECT_EQ(ReadWholeFile(PathOf("run.tmp")), "kept");
    EXPECT_EQ(RaiseWithRemoval(PathOf("run.tmp"), SIGHUP, false, true), 0);
    EXPECT_EQ(ReadWholeFile(PathOf("run.tmp")), "kept");

    ASSERT_EQ(mkdir(PathOf("directory.tmp").c_str(), 0700), 0);
    EXPECT_EQ(RaiseWithRemoval(PathOf("directory.tmp"), SIGTERM, false, false), 128 + SIGTERM);
    struct stat info;
    EXPECT_EQ(stat(PathOf("directory.tmp").c_str(), &info), 0);

    ASSERT_EQ(symlink(PathOf("run.tmp").c_str(), PathOf("link.tmp").c_str()), 0);
    EXPECT_EQ(RaiseWithRemoval(PathOf("link.tmp"), SIGTERM, false, false), 128 + SIGTERM);
    EXPECT_EQ(lstat(PathOf("link.tmp").c_str(), &info), 0);
    EXPECT_EQ(ReadWholeFile(PathOf("run.tmp")), "kept");

    if (geteuid() == 0) {
        ASSERT_EQ(chown(PathOf("run.tmp").c_str(), UNPRIVILEGED_ID, OTHER_GROUP), 0);
        EXPECT_EQ(RaiseWithRemoval(PathOf("run.tmp"), SIGTERM, false, false), 128 + SIGTERM);
        EXPECT_EQ(ReadWholeFile(PathOf("run.tmp")), "kept");
    }
}

// A signal that already reaches a handler keeps it: the removal is only the default action's.
TEST_F(PlatformLeftoverTest, ASignalWithAHandlerKeepsIt)
{
    WriteWholeFile(PathOf("run.tmp"), "kept");
    int status = RunInChild([&]() {
        static volatile sig_atomic_t handled = 0;
        struct sigaction own = {};
        own.sa_handler = [](int) { handled = 1; };
        if (sigemptyset(&own.sa_mask) != 0 || sigaction(SIGTERM, &own, nullptr) != 0 ||
            SetInterruptRemoval(PathOf("run.tmp").c_str()) != 0) {
            return 200;
        }
        raise(SIGTERM);
        return handled == 1 ? 0 : 201;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadWholeFile(PathOf("run.tmp")), "kept");
}

// A process id that no process has: a child that has ended and been waited for.
pid_t EndedProcessId()
{
    pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    EXPECT_EQ(WaitForChildStatus(child), 0);
    return child;
}

std::set<std::string> Entries(const std::string& path)
{
    std::set<std::string> names;
    DIR* listing = opendir(path.c_str());
    EXPECT_NE(listing, nullptr);
    while (listing != nullptr) {
        struct dirent* entry = readdir(listing);
        if (entry == nullptr) {
            break;
        }
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.insert(name);
        }
    }
    if (listing != nullptr) {
        closedir(listing);
    }
    return names;
}

// Only files named prefix + process id + suffix, of a process that has ended, regular, of this
// user and with one name, are removed from the current directory.
TEST_F(PlatformLeftoverTest, LeftoversOfEndedProcessesAreRemovedAndNothingElse)
{
    pid_t ended = EndedProcessId();
    std::string id = std::to_string(ended);
    const std::vector<std::string> removed = {"RUN." + id + ".tmp"};
    std::vector<std::string> staying = {
        "RUN." + std::to_string(getpid()) + ".tmp",  // processes that run
        "RUN." + std::to_string(getppid()) + ".tmp",
        "RUN.0" + id + ".tmp",                       // not the canonical number
        "RUN.+" + id + ".tmp",
        "RUN.." + id + ".tmp",
        "RUN." + id + "x.tmp",
        "RUN." + id + ".tmp2",
        "run." + id + ".tmp", // names are compared as written
        "RUN..tmp",
        "RUN.99999999999.tmp", // beyond any process id
    };
    for (const std::string& name : removed) {
        WriteWholeFile(PathOf(name), "left");
    }
    for (const std::string& name : staying) {
        WriteWholeFile(PathOf(name), "stays");
    }
    pid_t secondEnded = EndedProcessId();
    std::string linked = "RUN." + std::to_string(secondEnded) + ".tmp";
    ASSERT_EQ(link(PathOf(staying[0]).c_str(), PathOf(linked).c_str()), 0);
    staying.push_back(linked);
    pid_t thirdEnded = EndedProcessId();
    std::string directoryName = "RUN." + std::to_string(thirdEnded) + ".tmp";
    ASSERT_EQ(mkdir(PathOf(directoryName).c_str(), 0700), 0);
    staying.push_back(directoryName);
    if (geteuid() == 0) {
        pid_t fourthEnded = EndedProcessId();
        std::string others = "RUN." + std::to_string(fourthEnded) + ".tmp";
        WriteWholeFile(PathOf(others), "another user's");
        ASSERT_EQ(chown(PathOf(others).c_str(), UNPRIVILEGED_ID, OTHER_GROUP), 0);
        staying.push_back(others);
    }
    // The child's own file stays too.
    int status = RunInChild([&]() {
        std::string own = "RUN." + std::to_string(getpid()) + ".tmp";
        if (chdir(dir.c_str()) != 0) {
            return 200;
        }
        WriteWholeFile(own, "the caller's own");
        APIRET rc = RemoveLeftoversOfEndedProcesses("RUN.", ".tmp");
        if (rc != NO_ERROR) {
            return static_cast<int>(rc);
        }
        return FileSize(own) > 0 && unlink(own.c_str()) == 0 ? 0 : 201;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Entries(dir), std::set<std::string>(staying.begin(), staying.end()));
    EXPECT_EQ(RemoveLeftoversOfEndedProcesses(nullptr, ".tmp"), ERROR_INVALID_PARAMETER);
}

} // namespace
