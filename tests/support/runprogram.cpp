#include "tests/support/runprogram.h"

#include "tests/support/privatenamespace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

std::string StagedProgram(const std::string& name)
{
    // The programs use the system trace buffer and the termination semaphore: outside a
    // private namespace they would reach the machine's, so they are not even found there.
    if (!InPrivateNamespace()) {
        ADD_FAILURE() << "the installed " << name << " runs only in a private namespace: the "
                      << "test's binary is added without NO_PRIVATE_NAMESPACE";
        return "/nonexistent/kelvard-test-without-private-namespace/" + name;
    }
    return std::string(KEL_STAGE_BIN) + "/" + name;
}

// Reads both pipes until the child has closed them; poll keeps a full stderr pipe from
// blocking a child that still writes to stdout.
static void DrainPipes(int outFd, int errFd, ProgramResult& result)
{
    struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            ADD_FAILURE() << "poll failed";
            return;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                (i == 0 ? result.output : result.errors).append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            }
        }
    }
}

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                         const std::string& cwd)
{
    ProgramResult result{-1, std::string(), std::string()};
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    pid_t child = fork();
    if (child == 0) {
        int devNull = open("/dev/null", O_RDONLY);
        ExecInChild(path, arguments, cwd, devNull, outPipe[1], errPipe[1]);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    if (child < 0) {
        ADD_FAILURE() << "fork failed";
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }
    DrainPipes(outPipe[0], errPipe[0], result);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid failed";
            return result;
        }
    }
    result.exitStatus = ExitStatusOf(status);
    return result;
}

void ExecInChild(const std::string& path, const std::vector<std::string>& arguments,
                 const std::string& cwd, int input, int output, int errors)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    if (input < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(errors, 2) < 0) {
        _exit(126);
    }
    // The program starts with standard input, output and error alone, as from a shell: no
    // descriptor of the test (or of ctest, which leaves its log open) takes one of its own,
    // which a test of a low descriptor limit would feel.
    if (close_range(3, ~0U, 0) != 0) {
        _exit(126);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
        _exit(126);
    }
    execv(path.c_str(), argv.data());
    _exit(127);
}

int ExitStatusOf(int waitStatus)
{
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}
