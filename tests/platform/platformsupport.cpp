#include "tests/platform/platformsupport.h"

#include "tests/support/tempdir.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <ctime>
#include <grp.h>
#include <poll.h>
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
    return setgroups(0, nullptr) == 0 && setgid(id) == 0 && setuid(id) == 0;
}

bool ReadWithin(int fd, void* buffer, size_t size, int seconds)
{
    char* next = static_cast<char*>(buffer);
    size_t left = size;
    time_t deadline = time(nullptr) + seconds;
    while (left > 0) {
        time_t now = time(nullptr);
        if (now >= deadline) {
            return false;
        }
        struct pollfd readable = {fd, POLLIN, 0};
        int ready = poll(&readable, 1, static_cast<int>(deadline - now) * 1000);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        ssize_t got = read(fd, next, left);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        next += got;
        left -= static_cast<size_t>(got);
    }
    return true;
}

HeldOpen::~HeldOpen()
{
    if (pid > 0) {
        ReleaseHeldOpen(*this);
    }
}

bool StartHeldOpen(HeldOpen& holder, const std::string& path, ULONG fsOpenFlags,
                   ULONG fsOpenMode)
{
    int report[2];
    int release[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(release, O_CLOEXEC) != 0) {
        close(report[0]);
        close(report[1]);
        return false;
    }
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        close(release[1]);
        HFILE handle = 0;
        ULONG action = 0;
        APIRET rc = DosOpen(path.c_str(), &handle, &action, 0, FILE_NORMAL, fsOpenFlags,
                            fsOpenMode, nullptr);
        if (write(report[1], &rc, sizeof rc) != static_cast<ssize_t>(sizeof rc)) {
            _exit(2);
        }
        // Holds the handle until the parent closes its end of the release pipe.
        char ignored;
        while (read(release[0], &ignored, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(report[1]);
    close(release[0]);
    if (child < 0) {
        close(report[0]);
        close(release[1]);
        return false;
    }
    holder.pid = child;
    holder.releaseFd = release[1];
    ssize_t got;
    do {
        got = read(report[0], &holder.openRc, sizeof holder.openRc);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    return got == static_cast<ssize_t>(sizeof holder.openRc);
}

int ReleaseHeldOpen(HeldOpen& holder)
{
    close(holder.releaseFd);
    holder.releaseFd = -1;
    int status = WaitForChildStatus(holder.pid);
    holder.pid = -1;
    return status;
}

int KillHeldOpen(HeldOpen& holder)
{
    kill(holder.pid, SIGKILL);
    int status = WaitForChildStatus(holder.pid);
    holder.pid = -1;
    close(holder.releaseFd);
    holder.releaseFd = -1;
    return status - 128;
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
