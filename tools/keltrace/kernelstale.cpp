// A run of keltrace kernel removes its ftrace instance keltrace-PID when it ends, also on the
// stop signals; SIGKILL gives it no chance, and each instance left holds its ring buffers (some
// megabytes per CPU) until it is removed. So each run first removes the instances of runs
// whose process is gone. The pid is the only proof that a run has ended: a name that is not
// exactly keltrace- and the decimal pid as keltrace writes it belongs to some other tool and
// is left alone, and so is one whose pid is in use, whatever process has it now. The kernel
// itself refuses to remove an instance whose files are open (a run in another pid namespace).
#include "tools/keltrace/kernelstale.h"

#include "tools/keltrace/kernelinstance.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <signal.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t INSTANCE_PREFIX_LENGTH = sizeof KERNEL_INSTANCE_PREFIX - 1;

// The pid of an instance name written as keltrace writes its own (the prefix and "%ld" of a
// pid above 0); 0 for any other name.
pid_t PidOfInstanceName(const char* name)
{
    if (strncmp(name, KERNEL_INSTANCE_PREFIX, INSTANCE_PREFIX_LENGTH) != 0) {
        return 0;
    }
    const char* digits = name + INSTANCE_PREFIX_LENGTH;
    if (digits[0] < '1' || digits[0] > '9') {
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    long pid = strtol(digits, &end, 10);
    if (errno != 0 || *end != '\0' || pid <= 0 || pid != static_cast<pid_t>(pid)) {
        return 0;
    }
    return static_cast<pid_t>(pid);
}

// True only when the kernel says that no process has the pid; a process of another user
// (EPERM) is alive.
bool ProcessIsGone(pid_t pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}

} // namespace

void RemoveStaleInstances(const char* tracingDir)
{
    std::string instances = std::string(tracingDir) + "/instances";
    DIR* directory = opendir(instances.c_str());
    if (directory == nullptr) {
        return; // then the instance of this run cannot be made either, which is reported
    }
    std::vector<std::string> stale;
    while (struct dirent* entry = readdir(directory)) {
        pid_t pid = PidOfInstanceName(entry->d_name);
        if (pid != 0 && pid != getpid() && ProcessIsGone(pid)) {
            stale.push_back(instances + "/" + entry->d_name);
        }
    }
    // Read only: a failed close loses nothing.
    if (closedir(directory) != 0) {
        errno = 0;
    }
    for (const std::string& path : stale) {
        // Refused when in use or removed meanwhile by another run: either way not ours to force.
        if (rmdir(path.c_str()) != 0) {
            continue;
        }
    }
}
