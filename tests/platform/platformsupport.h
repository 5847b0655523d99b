// Fixtures and child-process helpers shared by the platform layer's tests.
#pragma once

#include "platform/doscalls.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/types.h>

// Each test works in a directory of its own, removed when the test ends, also after a failure.
class TempDirTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string PathOf(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
};

// Runs `body` in a forked child and returns its exit status (128 + signal when a signal ended
// it, -1 when the child could not be started). The child reports through its exit status only.
int RunInChild(const std::function<int()>& body);

// The user id of an unprivileged user ("nobody"), for tests of what root may do and others not.
constexpr uid_t UNPRIVILEGED_ID = 65534;

// Drops root in the current (child) process; false when that fails.
bool BecomeUnprivileged();

// Drops root in the current (child) process for user and group `id`; false when that fails.
bool BecomeUser(uid_t id);

// Reads exactly `size` bytes from `fd`, waiting at most `seconds` for them, so that a child that
// hangs fails the test instead of blocking it. False on a time-out, an error or end of file.
bool ReadWithin(int fd, void* buffer, size_t size, int seconds = 20);

// The exit status of child `pid` once it ends: 128 + signal when a signal ended it, -1 on error.
int WaitForChildStatus(pid_t pid);

// A child process that holds one DosOpen of a file until it is released or killed. The
// destructor releases it, so a failing test leaves no process behind.
struct HeldOpen {
    pid_t pid = -1;
    int releaseFd = -1; // closing it tells the child to close its handle and end
    APIRET openRc = 0;  // what the child's DosOpen returned

    HeldOpen() = default;
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    ~HeldOpen();
};

// Starts `holder`: its child opens `path` with the flags and mode and reports the result.
// False when the child could not be started or did not report.
bool StartHeldOpen(HeldOpen& holder, const std::string& path, ULONG fsOpenFlags,
                   ULONG fsOpenMode);

// The child closes its handle and ends normally; returns its exit status.
int ReleaseHeldOpen(HeldOpen& holder);

// The child is ended by SIGKILL while it holds the file; returns the signal that ended it.
int KillHeldOpen(HeldOpen& holder);

// Opens `path` as OS/2 opens existing files or creates new ones; the handle in *handle.
APIRET OpenForTest(const std::string& path, ULONG fsOpenFlags, ULONG fsOpenMode, HFILE* handle,
                   ULONG cbFile = 0, ULONG* action = nullptr);

// Exit status of a RunOnSmallTmpfs child that could not mount the file system.
constexpr int TMPFS_UNAVAILABLE = 250;

// Runs `body` in a child with a private mount namespace in which a tmpfs of `sizeBytes` is
// mounted on `mountPoint` (which must exist); `body` returns the child's exit status. Gives
// TMPFS_UNAVAILABLE when the mount is not permitted. The mount goes with the child.
int RunOnSmallTmpfs(const std::string& mountPoint, size_t sizeBytes,
                    const std::function<int()>& body);
