// The removal of one file when an interrupt signal ends the process (interruptremoval.h).
#include "platform/interruptremoval.h"

#include "platform/internal/errors.h"
#include "platform/os2error.h"
#include "platform/internal/os2path.h"
#include "platform/signalwake.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What the signal handler needs; it reads the path only while `armed` is set.
struct InterruptRemoval {
    char path[PATH_MAX];                     // absolute Linux path of the file
    std::atomic<bool> armed{false};          // a signal removes `path`
    bool installed[NSIG];                    // by signal: this layer's handler is in place
};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads a lock-free flag");

InterruptRemoval removal;

// Runs in signal context: only async-signal-safe calls. The signal is blocked while the
// handler runs, so the one raised again is delivered, with its default action, as it returns.
void RemoveFileAndEnd(int signalNumber)
{
    int savedErrno = errno;
    if (removal.armed.load()) {
        struct stat info;
        if (lstat(removal.path, &info) == 0 && S_ISREG(info.st_mode) &&
            info.st_uid == geteuid()) {
            if (unlink(removal.path) != 0) {
                // Nothing more can be done on the way out.
            }
        }
    }
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    if (sigemptyset(&byDefault.sa_mask) == 0 && sigaction(signalNumber, &byDefault, nullptr) == 0) {
        raise(signalNumber);
    }
    errno = savedErrno;
}

// The path made absolute, so that it names the same file whatever the current directory is
// when the signal comes.
APIRET AbsolutePath(const LinuxPath& path, char* absolute, size_t size)
{
    size_t length = strlen(path.text);
    if (path.text[0] == '/') {
        if (length >= size) {
            return ERROR_FILENAME_EXCED_RANGE;
        }
        memcpy(absolute, path.text, length + 1);
        return NO_ERROR;
    }
    if (getcwd(absolute, size) == nullptr) {
        return Os2ErrorFromErrno(errno, ERROR_PATH_NOT_FOUND);
    }
    size_t directoryLength = strlen(absolute);
    if (directoryLength + 1 + length >= size) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    absolute[directoryLength] = '/';
    memcpy(absolute + directoryLength + 1, path.text, length + 1);
    return NO_ERROR;
}

} // namespace

APIRET SetInterruptRemoval(PCSZ os2Name)
{
    LinuxPath path;
    APIRET rc = LinuxPathFromOs2Name(os2Name, path);
    if (rc != NO_ERROR) {
        return rc;
    }
    // Disarmed while the path changes, so that a signal meanwhile reads no half-written path.
    removal.armed.store(false);
    rc = AbsolutePath(path, removal.path, sizeof removal.path);
    if (rc != NO_ERROR) {
        return rc;
    }
    removal.armed.store(true);
    struct sigaction onInterrupt = {};
    onInterrupt.sa_handler = RemoveFileAndEnd;
    if (sigfillset(&onInterrupt.sa_mask) != 0) {
        return Os2ErrorFromErrno(errno, ERROR_INVALID_PARAMETER);
    }
    sigset_t interrupts;
    int err = InterruptSignalSet(&interrupts);
    if (err != 0) {
        return Os2ErrorFromErrno(err, ERROR_INVALID_PARAMETER);
    }
    for (int signalNumber = 1; signalNumber < NSIG; signalNumber++) {
        if (sigismember(&interrupts, signalNumber) != 1 || removal.installed[signalNumber]) {
            continue;
        }
        struct sigaction current;
        if (sigaction(signalNumber, nullptr, &current) != 0) {
            return Os2ErrorFromErrno(errno, ERROR_INVALID_PARAMETER);
        }
        if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) {
            continue;
        }
        if (sigaction(signalNumber, &onInterrupt, nullptr) != 0) {
            return Os2ErrorFromErrno(errno, ERROR_INVALID_PARAMETER);
        }
        removal.installed[signalNumber] = true;
    }
    return NO_ERROR;
}

APIRET ClearInterruptRemoval()
{
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    if (sigemptyset(&byDefault.sa_mask) != 0) {
        return Os2ErrorFromErrno(errno, ERROR_INVALID_PARAMETER);
    }
    for (int signalNumber = 1; signalNumber < NSIG; signalNumber++) {
        if (!removal.installed[signalNumber]) {
            continue;
        }
        if (sigaction(signalNumber, &byDefault, nullptr) != 0) {
            return Os2ErrorFromErrno(errno, ERROR_INVALID_PARAMETER);
        }
        removal.installed[signalNumber] = false;
    }
    removal.armed.store(false);
    return NO_ERROR;
}
