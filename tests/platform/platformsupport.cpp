/*
 * Gives tests a directory of their own and forked children in which they can drop root or change
 * limits and mounts without touching the test process. A child's body returns an int that becomes
 * its exit status, and WaitForChildStatus folds that or a signal into one number. RunOnSmallTmpfs
 * builds on RunInChild, while StartHeldOpen uses a child that keeps running with its handle.
 */
#include "tests/platform/platformsupport.h"

#include "tests/support/tempdir.h"

#include <cerrno>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

void TempDirTest::SetUp()
{
    dir = MakeTempDir();
    ASSERT_FALSE(dir.empty());
}

void TempDirTest::TearDown()
{
    RemoveTree(dir);
}

int WaitForChildStatus(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunInChild(const std::function<int()>& body)
{
    pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        // _exit, not exit: the child must not run the exit handlers or flush the buffered output
        // it inherited from the test process.
        _exit(body());
    }
    return WaitForChildStatus(child);
}

bool BecomeUnprivileged()
{
    return BecomeUser(UNPRIVILEGED_ID);
}

bool BecomeUser(uid_t id)
{
    // The user id goes last, since without root the process could no longer change its groups.
    return setgroups(0, nullptr) == 0 && setgid(id) == 0 && setuid(id) == 0;
}

bool StartHeldOpen(HeldChild& holder, const std::string& path, ULONG fsOpenFlags,
                   ULONG fsOpenMode)
{
    return StartHeldChild(holder, [&](const HeldChildLink& link) {
        HFILE handle = 0;
        ULONG action = 0;
        APIRET rc = DosOpen(path.c_str(), &handle, &action, 0, FILE_NORMAL, fsOpenFlags,
                            fsOpenMode, nullptr);
        return HoldOnceReady(link, rc);
    });
}

APIRET OpenForTest(const std::string& path, ULONG fsOpenFlags, ULONG fsOpenMode, HFILE* handle,
                   ULONG cbFile, ULONG* action)
{
    ULONG ignoredAction = 0;
    return DosOpen(path.c_str(), handle, action != nullptr ? action : &ignoredAction, cbFile,
                   FILE_NORMAL, fsOpenFlags, fsOpenMode, nullptr);
}

int RunOnSmallTmpfs(const std::string& mountPoint, size_t sizeBytes,
                    const std::function<int()>& body)
{
    return RunInChild([&]() {
        // A new namespace may still share mount events with the old one; making every mount
        // private keeps the tmpfs out of the parent's view.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return TMPFS_UNAVAILABLE;
        }
        std::string options = "size=" + std::to_string(sizeBytes);
        if (mount("kelvard-test", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            return TMPFS_UNAVAILABLE;
        }
        return body();
    });
}
