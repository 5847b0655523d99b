// The traced command's process: found, forked and held, let go, watched, and waited for. Its
// end is noticed through SIGCHLD, which also cuts the run's pause short; the handler only sets
// a flag, and the process is reaped by waitpid where the run looks. The held child waits on a
// socket rather than a pipe, so that keltrace's release of a child that died meanwhile gives
// EPIPE (MSG_NOSIGNAL) instead of a SIGPIPE that would end keltrace with its instance left.
#include "tools/keltrace/kernelcommand.h"

#include "tools/keltrace/keltrace.h"
#include "tools/keltrace/stopsignals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Where a program is looked for when PATH is not set, as the C library's own default.
constexpr char DEFAULT_PATH[] = "/bin:/usr/bin";

volatile sig_atomic_t childSignalled = 0;

void NoteChild(int)
{
    childSignalled = 1;
}

int ReportCommandFailure(const std::string& name, const char* reason, int status)
{
    fprintf(stderr, "keltrace: cannot run '%s': %s\n", name.c_str(), reason);
    fflush(stderr);
    return status;
}

// 0 when `path` is a file that can be run, otherwise the errno that says why not.
int CheckRunnable(const std::string& path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        return errno;
    }
    if (S_ISDIR(status.st_mode)) {
        return EISDIR;
    }
    if (!S_ISREG(status.st_mode) || access(path.c_str(), X_OK) != 0) {
        return EACCES;
    }
    return 0;
}

// The program that `name` stands for, as a shell finds it: a name with a '/' is a path;
// another is the first file of that name in PATH that can be run (an empty entry is the
// current directory). 0, or the exit status once the line has been printed.
int FindProgram(const std::string& name, std::string& path)
{
    if (name.empty()) {
        return ReportCommandFailure(name, strerror(ENOENT), COMMAND_NOT_FOUND);
    }
    if (name.find('/') != std::string::npos) {
        int error = CheckRunnable(name);
        if (error != 0) {
            return ReportCommandFailure(name, strerror(error),
                                        error == ENOENT ? COMMAND_NOT_FOUND
                                                        : COMMAND_NOT_RUNNABLE);
        }
        path = name;
        return 0;
    }
    const char* searched = getenv("PATH");
    std::string entries = searched != nullptr ? searched : DEFAULT_PATH;
    int firstRefusal = 0;
    for (size_t at = 0; at <= entries.size();) {
        size_t end = entries.find(':', at);
        end = end == std::string::npos ? entries.size() : end;
        std::string directory = entries.substr(at, end - at);
        std::string candidate = (directory.empty() ? std::string(".") : directory) + "/" + name;
        int error = CheckRunnable(candidate);
        if (error == 0) {
            path = candidate;
            return 0;
        }
        if (error != ENOENT && error != ENOTDIR && firstRefusal == 0) {
            firstRefusal = error;
        }
        at = end + 1;
    }
    if (firstRefusal != 0) {
        return ReportCommandFailure(name, strerror(firstRefusal), COMMAND_NOT_RUNNABLE);
    }
    return ReportCommandFailure(name, "no such command in PATH", COMMAND_NOT_FOUND);
}

// In the child: waits to be let go, then runs the program; never returns.
[[noreturn]] void RunHeldCommand(int releaseFd, int execErrorFd, const std::string& path,
                                 const std::vector<std::string>& words)
{
    char byte = 0;
    ssize_t got;
    do {
        got = read(releaseFd, &byte, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) {
        _exit(COMMAND_NOT_RUNNABLE); // keltrace gave up before the trace began
    }
    std::vector<char*> argv;
    for (const std::string& word : words) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    // keltrace's handlers go at exec; the mask and the SIGCHLD handler are its own.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGCHLD, SIG_DFL);
    execv(path.c_str(), argv.data());
    int error = errno;
    ssize_t sent = write(execErrorFd, &error, sizeof error);
    (void)sent; // the exit status says it as well
    _exit(error == ENOENT ? COMMAND_NOT_FOUND : COMMAND_NOT_RUNNABLE);
}

int ShellStatusOf(int waitStatus)
{
    if (WIFSIGNALED(waitStatus)) {
        return 128 + WTERMSIG(waitStatus);
    }
    return WEXITSTATUS(waitStatus);
}

// Waits for the command when `block`, otherwise only looks; true once it has been reaped.
bool ReapCommand(KernelCommand& command, bool block)
{
    if (command.ended) {
        return true;
    }
    int waitStatus = 0;
    pid_t got;
    do {
        got = waitpid(command.pid, &waitStatus, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR && block);
    if (got == command.pid) {
        command.ended = true;
        command.status = ShellStatusOf(waitStatus);
    } else if (got < 0 && errno == ECHILD) {
        // Not ours to wait for any more: nothing can say how it ended.
        command.ended = true;
        command.status = KELTRACE_FAILED;
    }
    return command.ended;
}

void CloseFd(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Waits for the command to end; each stop signal that arrives meanwhile kills it. The stop
// signals and SIGCHLD are blocked outside sigsuspend, so that none comes between the look and
// the wait.
void AwaitCommand(KernelCommand& command)
{
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
        sigaddset(&blocked, signalNumber);
    }
    if (sigprocmask(SIG_BLOCK, &blocked, &previous) != 0) {
        ReapCommand(command, true);
        return;
    }
    unsigned seen = StopSignalCount();
    while (!ReapCommand(command, false)) {
        if (StopSignalCount() != seen) {
            seen = StopSignalCount();
            kill(command.pid, SIGKILL);
        }
        sigsuspend(&previous);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

} // namespace

int OpenKernelCommand(KernelCommand& command, const std::vector<std::string>& words)
{
    command = KernelCommand{0, -1, -1, false, false, 0, std::string()};
    if (words.empty()) {
        return 0;
    }
    command.name = words[0];
    std::string path;
    int rc = FindProgram(words[0], path);
    if (rc != 0) {
        return rc;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = NoteChild;
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    if (sigemptyset(&action.sa_mask) != 0 || sigaction(SIGCHLD, &action, nullptr) != 0) {
        return ReportCommandFailure(command.name, strerror(errno), KELTRACE_FAILED);
    }
    int release[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, release) != 0) {
        return ReportCommandFailure(command.name, strerror(errno), KELTRACE_FAILED);
    }
    int execError[2];
    if (pipe2(execError, O_CLOEXEC) != 0) {
        int error = errno;
        close(release[0]);
        close(release[1]);
        return ReportCommandFailure(command.name, strerror(error), KELTRACE_FAILED);
    }
    // What keltrace has printed so far is not the child's to print again.
    fflush(stdout);
    fflush(stderr);
    childSignalled = 0;
    pid_t child = fork();
    if (child == 0) {
        close(release[0]);
        close(execError[0]);
        RunHeldCommand(release[1], execError[1], path, words);
    }
    int error = errno;
    close(release[1]);
    close(execError[1]);
    if (child < 0) {
        close(release[0]);
        close(execError[0]);
        return ReportCommandFailure(command.name, strerror(error), KELTRACE_FAILED);
    }
    command.pid = child;
    command.releaseFd = release[0];
    command.execErrorFd = execError[0];
    return 0;
}

void ReleaseKernelCommand(KernelCommand& command)
{
    if (command.pid == 0 || command.released) {
        return;
    }
    command.released = true;
    char byte = 'x';
    ssize_t sent;
    do {
        sent = send(command.releaseFd, &byte, 1, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    CloseFd(command.releaseFd);
    // The pipe closes at a successful exec, and carries errno after a failed one. A child that
    // died before it got the byte closes it too, and its status tells.
    int error = 0;
    ssize_t got;
    do {
        got = read(command.execErrorFd, &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    CloseFd(command.execErrorFd);
    if (got == static_cast<ssize_t>(sizeof error)) {
        ReportCommandFailure(command.name, strerror(error), 0);
    }
}

bool KernelCommandEnded(KernelCommand& command)
{
    if (command.pid == 0) {
        return false;
    }
    if (command.ended) {
        return true;
    }
    if (childSignalled == 0) {
        return false;
    }
    childSignalled = 0;
    return ReapCommand(command, false);
}

void CloseKernelCommand(KernelCommand& command)
{
    if (command.pid == 0 || command.ended) {
        return;
    }
    CloseFd(command.releaseFd);
    CloseFd(command.execErrorFd);
    if (!command.released) {
        ReapCommand(command, true); // it ends without running at the closed socket
        return;
    }
    if (!ReapCommand(command, false)) {
        int signalNumber = SIGTERM;
        if (StopRequested()) {
            signalNumber = LastStopSignalFromTerminal() ? 0 : LastStopSignal();
        }
        if (signalNumber != 0) {
            kill(command.pid, signalNumber);
        }
        AwaitCommand(command);
    }
}

int KernelCommandStatus(const KernelCommand& command, int status)
{
    if (status != 0 || command.pid == 0 || !command.ended) {
        return status;
    }
    return command.status;
}
