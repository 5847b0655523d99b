/*
 * Runs a program in the background behind two pipes, one for its input and one shared by its
 * output and errors. StartProgram fills the record once the fork has succeeded. ReadLine and
 * FinishProgram both draw on ReadMore, which collects bytes in unread, so what one call leaves
 * over is still there for the next. FinishProgram or the destructor reaps the child; a pid of 0
 * tells the destructor that nothing is left to kill.
 */
#include "tests/support/startprogram.h"

#include "tests/support/runprogram.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

StartedProgram::StartedProgram() : pid(0), input(-1), output(-1) {}

StartedProgram::~StartedProgram()
{
    // kill with pid 0 would signal the test's own process group, so only a real child may get past
    // here.
    if (pid > 0) {
        kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (input >= 0) {
        close(input);
    }
    if (output >= 0) {
        close(output);
    }
}

void StartProgram(StartedProgram& program, const std::string& path,
                  const std::vector<std::string>& arguments, const std::string& cwd)
{
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        ExecInChild(path, arguments, cwd, toChild[0], fromChild[1], fromChild[1]);
    }
    // While the parent held the write end of fromChild, reading would never come to the end of the
    // output.
    close(toChild[0]);
    close(fromChild[1]);
    ASSERT_GT(child, 0) << "fork failed";
    program.pid = child;
    program.input = toChild[1];
    program.output = fromChild[0];
}

enum ReadResult { READ_DATA, READ_END, READ_TIMED_OUT };

// Reads what comes within the time.
static ReadResult ReadMore(StartedProgram& program, int seconds)
{
    struct pollfd ready = {program.output, POLLIN, 0};
    int got;
    // An interrupted poll starts over with the full time.
    while ((got = poll(&ready, 1, seconds * 1000)) < 0 && errno == EINTR) {
    }
    if (got == 0) {
        return READ_TIMED_OUT;
    }
    char buffer[4096];
    ssize_t count;
    while ((count = read(program.output, buffer, sizeof buffer)) < 0 && errno == EINTR) {
    }
    if (count <= 0) {
        return READ_END;
    }
    program.unread.append(buffer, static_cast<size_t>(count));
    return READ_DATA;
}

std::string ReadLine(StartedProgram& program, int seconds)
{
    // The time limits each wait for more bytes, not the whole line. With "a\nb" in unread, the
    // call returns "a" and keeps "b".
    for (;;) {
        size_t end = program.unread.find('\n');
        if (end != std::string::npos) {
            std::string line = program.unread.substr(0, end);
            program.unread.erase(0, end + 1);
            return line;
        }
        if (ReadMore(program, seconds) != READ_DATA) {
            ADD_FAILURE() << "no line came; output so far: " << program.unread;
            std::string partial = program.unread;
            program.unread.clear();
            return partial;
        }
    }
}

int FinishProgram(StartedProgram& program, std::string* rest, int seconds)
{
    if (program.input >= 0) {
        close(program.input);
        program.input = -1;
    }
    ReadResult result;
    while ((result = ReadMore(program, seconds)) == READ_DATA) {
    }
    if (result == READ_TIMED_OUT) {
        ADD_FAILURE() << "the program did not end; output: " << program.unread;
        // Without the kill, the waitpid below could block for ever on a program that goes on
        // running.
        kill(program.pid, SIGKILL);
    }
    *rest = program.unread;
    program.unread.clear();
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(program.pid, &status, 0)) < 0 && errno == EINTR) {
    }
    program.pid = 0;
    if (ended < 0) {
        ADD_FAILURE() << "waitpid failed";
        return -1;
    }
    return ExitStatusOf(status);
}

void ReadThrough(StartedProgram& program, const std::string& wanted)
{
    for (int lines = 0; lines < 20; lines++) {
        if (ReadLine(program) == wanted) {
            return;
        }
    }
    FAIL() << "no line " << wanted;
}
