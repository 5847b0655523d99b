// Removing the temporary files of processes that are gone (leftovers.h).
//
// OS/2 has no call for this; a process id read back from a name is checked with kill(pid, 0),
// which tells a process that exists (also one of another user: EPERM) from one that does not
// (ESRCH) without touching it.
#include "platform/leftovers.h"

#include "platform/internal/errors.h"
#include "platform/os2error.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t MAX_PID_DIGITS = 10; // INT_MAX has ten

// The process id in `name` between `prefix` and `suffix`; 0 when the name is not of that form.
pid_t ProcessIdInName(const char* name, PCSZ prefix, PCSZ suffix)
{
    size_t nameLength = strlen(name);
    size_t prefixLength = strlen(prefix);
    size_t suffixLength = strlen(suffix);
    if (nameLength <= prefixLength + suffixLength || strncmp(name, prefix, prefixLength) != 0 ||
        strcmp(name + nameLength - suffixLength, suffix) != 0) {
        return 0;
    }
    const char* digits = name + prefixLength;
    size_t digitCount = nameLength - prefixLength - suffixLength;
    if (digitCount > MAX_PID_DIGITS || digits[0] == '0') {
        return 0;
    }
    long long pid = 0;
    for (size_t i = 0; i < digitCount; i++) {
        if (digits[i] < '0' || digits[i] > '9') {
            return 0;
        }
        pid = pid * 10 + (digits[i] - '0');
    }
    return pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

bool ProcessHasEnded(pid_t pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// A regular file of this process's user with one name: what its own writer would have made.
bool IsOwnPlainFile(const char* name)
{
    struct stat info;
    return lstat(name, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
           info.st_nlink == 1;
}

} // namespace

APIRET RemoveLeftoversOfEndedProcesses(PCSZ prefix, PCSZ suffix)
{
    if (prefix == nullptr || suffix == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    DIR* listing = opendir(".");
    if (listing == nullptr) {
        return Os2ErrorFromErrno(errno, ERROR_PATH_NOT_FOUND);
    }
    pid_t self = getpid();
    while (struct dirent* entry = readdir(listing)) {
        pid_t pid = ProcessIdInName(entry->d_name, prefix, suffix);
        if (pid == 0 || pid == self || !ProcessHasEnded(pid) || !IsOwnPlainFile(entry->d_name)) {
            continue;
        }
        if (unlink(entry->d_name) != 0) {
            // Another process removed it first, or the directory forbids it: it stays a
            // leftover, which harms nothing.
        }
    }
    if (closedir(listing) != 0) {
        // The listing is released either way.
    }
    return NO_ERROR;
}
