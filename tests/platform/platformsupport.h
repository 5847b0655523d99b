// Fixtures and child-process helpers shared by the platform layer's tests.
#pragma once

#include "platform/doscalls.h"
#include "tests/support/heldchild.h"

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

// The exit status of child `pid` once it ends: 128 + signal when a signal ended it, -1 on error.
int WaitForChildStatus(pid_t pid);

// Starts `holder`, a child that opens `path` with the flags and mode, reports what DosOpen
// returned (holder.report) and holds the handle until it is released or killed. False when the
// child could not be started or did not report.
bool StartHeldOpen(HeldChild& holder, const std::string& path, ULONG fsOpenFlags,
                   ULONG fsOpenMode);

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
