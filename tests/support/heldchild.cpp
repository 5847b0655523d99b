/*
 * Forks a child joined to the test by two pipes, one carrying report words to the test and one
 * carrying a release byte back. StartHeldChild fills the record and waits for the first report;
 * releasing and killing both finish in WaitHeldChild, which reaps the child and closes the test's
 * ends. A closed pipe is a signal too, so each process must close the ends it does not use.
 */
#include "tests/support/heldchild.h"

#include "tests/support/runprogram.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

HeldChild::~HeldChild()
{
    if (pid > 0) {
        KillHeldChild(*this);
    }
    if (reportFd >= 0) {
        close(reportFd);
    }
    if (releaseFd >= 0) {
        close(releaseFd);
    }
}

bool StartHeldChild(HeldChild& child, const std::function<int(const HeldChildLink&)>& body,
                    int seconds)
{
    int ready[2];
    int release[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(release, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        return false;
    }
    // Taken before the fork, so that a child already handed to another parent finds a different
    // pid in getppid() and ends.
    pid_t test = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        // If the child kept this write end, its read in AwaitRelease would never see end of file
        // when the test is gone.
        close(release[1]);
        // The test may have ended before the request took hold.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != test) {
            _exit(125);
        }
        // _exit skips the destructors and exit handlers that the child inherited from the test
        // process.
        _exit(body(HeldChildLink{ready[1], release[0]}));
    }
    // With this end left open in the test, a child that ended early would show only as a time-out,
    // not at once as end of file.
    close(ready[1]);
    close(release[0]);
    if (pid < 0) {
        close(ready[0]);
        close(release[1]);
        return false;
    }
    child.pid = pid;
    child.reportFd = ready[0];
    child.releaseFd = release[1];
    child.exitStatus = -1;
    bool told = ReadWithin(child.reportFd, &child.report, sizeof child.report, seconds);
    if (!told) {
        // One that ended first keeps its own exit status: a kill does nothing to it.
        KillHeldChild(child);
    }
    return told;
}

bool TellReady(const HeldChildLink& link, uint32_t report)
{
    ssize_t written;
    while ((written = write(link.readyFd, &report, sizeof report)) < 0 && errno == EINTR) {
    }
    return written == static_cast<ssize_t>(sizeof report);
}

void AwaitRelease(const HeldChildLink& link)
{
    char byte;
    while (read(link.releaseFd, &byte, 1) < 0 && errno == EINTR) {
    }
}

int HoldOnceReady(const HeldChildLink& link, uint32_t report)
{
    if (!TellReady(link, report)) {
        return HELD_CHILD_UNTOLD;
    }
    AwaitRelease(link);
    return 0;
}

bool ReadHeldChildReport(HeldChild& child, uint32_t* report, int seconds)
{
    return child.reportFd >= 0 && ReadWithin(child.reportFd, report, sizeof *report, seconds);
}

int ReleaseHeldChild(HeldChild& child)
{
    if (child.pid > 0 && child.releaseFd >= 0) {
        char release = 'r';
        while (write(child.releaseFd, &release, 1) < 0 && errno == EINTR) {
        }
    }
    return WaitHeldChild(child);
}

int KillHeldChild(HeldChild& child)
{
    if (child.pid > 0) {
        kill(child.pid, SIGKILL);
    }
    return WaitHeldChild(child);
}

int WaitHeldChild(HeldChild& child)
{
    if (child.pid > 0) {
        int status = 0;
        pid_t ended;
        while ((ended = waitpid(child.pid, &status, 0)) < 0 && errno == EINTR) {
        }
        child.exitStatus = ended == child.pid ? ExitStatusOf(status) : -1;
        // Marks the child as reaped: a later call returns the stored status and cannot signal or
        // wait for a pid that has been reused.
        child.pid = -1;
    }
    // The pipes close only after the wait: closed earlier, they would release a child in
    // AwaitRelease, or break the pipe under one still reporting.
    if (child.reportFd >= 0) {
        close(child.reportFd);
        child.reportFd = -1;
    }
    if (child.releaseFd >= 0) {
        close(child.releaseFd);
        child.releaseFd = -1;
    }
    return child.exitStatus;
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
        // Each pass waits only for what is left: with 20 seconds allowed and 3 gone, 17000
        // milliseconds.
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
        // Zero is end of file: the writers are gone before all the bytes came.
        if (got <= 0) {
            return false;
        }
        next += got;
        left -= static_cast<size_t>(got);
    }
    return true;
}
