// The machine's system trace buffer is the shared-memory object /kelvard-system-trace under
// /dev/shm; the termination semaphore and the synchronous reader's registration are abstract
// unix-domain socket names, which belong to a network namespace. A process in mount, IPC and
// network namespaces of its own, with a new tmpfs on /dev/shm, finds none of the machine's and
// leaves none behind: what it made goes with the namespaces when their last process ends.
// Children (the programs a test runs) inherit the namespaces. The process ids stay the
// machine's, so the ftrace instances that keltrace kernel names by its pid stay apart too.
#include "tests/support/privatenamespace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

bool entered = false;

std::string Failed(const char* action)
{
    return std::string("no private namespace for the system trace buffer: ") + action + ": " +
           strerror(errno);
}

// Writes `text` to the /proc/self file `name` in one write, as the kernel requires.
bool WriteProcFile(const char* name, const std::string& text)
{
    int fd = open(name, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int error = errno;
    (void)close(fd); // the write is what counts
    errno = error;
    return written;
}

// A user who is not root gets the namespaces inside a user namespace of their own, in which
// they keep their user and group ids (and so every test's view of who it is).
std::string UnshareAsUser()
{
    uid_t user = geteuid();
    gid_t group = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWNET) != 0) {
        return Failed("unshare with a user namespace");
    }
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", std::to_string(user) + " " + std::to_string(user) +
                                                 " 1") ||
        !WriteProcFile("/proc/self/gid_map", std::to_string(group) + " " +
                                                 std::to_string(group) + " 1")) {
        return Failed("mapping the user into the user namespace");
    }
    return std::string();
}

} // namespace

std::string EnterPrivateNamespace()
{
    if (entered) {
        return std::string();
    }
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWNET) != 0) {
            return Failed("unshare");
        }
    } else {
        std::string refusal = UnshareAsUser();
        if (!refusal.empty()) {
            return refusal;
        }
    }
    // Nothing mounted here may reach the machine's mount table.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return Failed("making the mounts private");
    }
    if (mount("kelvard-test-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        return Failed("mounting a tmpfs on /dev/shm");
    }
    entered = true;
    return std::string();
}

bool InPrivateNamespace()
{
    return entered;
}

bool SkipIsFailure()
{
    const char* ci = getenv("CI");
    return geteuid() == 0 && ci != nullptr && (strcmp(ci, "true") == 0 || strcmp(ci, "1") == 0);
}
