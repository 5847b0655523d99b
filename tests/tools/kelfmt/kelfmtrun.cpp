#include "tests/tools/kelfmt/kelfmtrun.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

int64_t MonotonicMilliseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reads the open pipes until the child has closed them or the deadline has passed; false then.
bool DrainUntil(int* fds, std::string* texts[], int64_t deadline)
{
    char buffer[65536];
    for (;;) {
        struct pollfd ready[2];
        int count = 0;
        int which[2];
        for (int i = 0; i < 2; i++) {
            if (fds[i] >= 0) {
                ready[count] = {fds[i], POLLIN, 0};
                which[count++] = i;
            }
        }
        if (count == 0) {
            return true;
        }
        int64_t left = deadline - MonotonicMilliseconds();
        if (left <= 0) {
            return false;
        }
        int got = poll(ready, static_cast<nfds_t>(count), static_cast<int>(left));
        if (got < 0 && errno != EINTR) {
            ADD_FAILURE() << "poll failed";
            return false;
        }
        for (int i = 0; i < count && got > 0; i++) {
            if (ready[i].revents == 0) {
                continue;
            }
            int index = which[i];
            ssize_t bytes = read(fds[index], buffer, sizeof buffer);
            if (bytes > 0) {
                texts[index]->append(buffer, static_cast<size_t>(bytes));
            } else if (bytes == 0 || errno != EINTR) {
                close(fds[index]);
                fds[index] = -1;
            }
        }
    }
}

} // namespace

// A pipe to read what the child writes, or the file it writes to instead; *ours is the end
// to read (-1 for a file), *theirs the child's.
static bool OpenStream(const char* path, int* ours, int* theirs)
{
    if (path != nullptr) {
        *ours = -1;
        *theirs = open(path, O_WRONLY | O_CLOEXEC);
        return *theirs >= 0;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    *ours = ends[0];
    *theirs = ends[1];
    return true;
}

ProgramResult KelfmtWithOutput(const std::vector<std::string>& arguments,
                               const char* outputPath, const char* errorsPath, int seconds)
{
    ProgramResult result{-1, std::string(), std::string()};
    int fds[2];
    int childFds[2];
    if (!OpenStream(outputPath, &fds[0], &childFds[0])) {
        ADD_FAILURE() << "cannot set up standard output";
        return result;
    }
    if (!OpenStream(errorsPath, &fds[1], &childFds[1])) {
        ADD_FAILURE() << "cannot set up standard error";
        return result;
    }
    int64_t deadline = MonotonicMilliseconds() + static_cast<int64_t>(seconds) * 1000;
    pid_t child = fork();
    if (child == 0) {
        int devNull = open("/dev/null", O_RDONLY);
        ExecInChild(KELFMT_PROGRAM, arguments, std::string(), devNull, childFds[0], childFds[1]);
    }
    close(childFds[0]);
    close(childFds[1]);
    if (child < 0) {
        ADD_FAILURE() << "fork failed";
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return result;
    }
    std::string* texts[2] = {&result.output, &result.errors};
    if (!DrainUntil(fds, texts, deadline)) {
        ADD_FAILURE() << "kelfmt did not end within " << seconds << " s";
        kill(child, SIGKILL);
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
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

ProgramResult Kelfmt(const std::vector<std::string>& arguments)
{
    return KelfmtWithOutput(arguments, nullptr);
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::vector<std::string> ShownTexts(const std::string& output)
{
    std::vector<std::string> texts;
    for (const std::string& line : Lines(output)) {
        size_t marker = line.find(" user ");
        size_t open = line.find('"', marker == std::string::npos ? line.size() : marker);
        if (open != std::string::npos && line.back() == '"') {
            texts.push_back(line.substr(open + 1, line.size() - open - 2));
        }
    }
    return texts;
}

void KelfmtTest::SetUp()
{
    setenv("TZ", "UTC", 1);
    tzset();
}
