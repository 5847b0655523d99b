// The held child that the tests of the facility, the platform and the spooler start: it holds
// until released, its reports and its early end reach the test, a silent one is killed at the
// deadline, and none outlives its record or the test process.
#include "tests/support/heldchild.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// True when `pid` is no child of this process any more: it was reaped.
bool IsReaped(pid_t pid)
{
    return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(HeldChild, HoldsUntilReleasedWithItsReport)
{
    HeldChild child;
    ASSERT_TRUE(StartHeldChild(child, [](const HeldChildLink& link) {
        return HoldOnceReady(link, 4242);
    }));
    EXPECT_EQ(child.report, 4242u);
    pid_t pid = child.pid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "it ended before it was released";
    EXPECT_EQ(ReleaseHeldChild(child), 0);
    EXPECT_EQ(child.pid, -1);
    EXPECT_TRUE(IsReaped(pid));
}

TEST(HeldChild, ItsReportsAndItsEndBeforeOrAfterThemReachTheTest)
{
    HeldChild early;
    EXPECT_FALSE(StartHeldChild(early, [](const HeldChildLink&) { return 7; }));
    EXPECT_EQ(early.exitStatus, 7);
    EXPECT_EQ(early.pid, -1);

    HeldChild working;
    ASSERT_TRUE(StartHeldChild(working, [](const HeldChildLink& link) {
        return TellReady(link, 1) && TellReady(link, 2) && TellReady(link, 3) ? 5 : 6;
    }));
    EXPECT_EQ(working.report, 1u);
    uint32_t later[2] = {0, 0};
    EXPECT_TRUE(ReadHeldChildReport(working, &later[0]));
    EXPECT_TRUE(ReadHeldChildReport(working, &later[1]));
    EXPECT_EQ(later[0], 2u);
    EXPECT_EQ(later[1], 3u);
    EXPECT_FALSE(ReadHeldChildReport(working, &later[0])) << "a report that was not sent";
    EXPECT_EQ(WaitHeldChild(working), 5);

    HeldChild killed;
    ASSERT_TRUE(StartHeldChild(killed, [](const HeldChildLink& link) {
        return HoldOnceReady(link);
    }));
    EXPECT_EQ(KillHeldChild(killed), 128 + SIGKILL);
}

TEST(HeldChild, OneThatNeverReportsIsKilledAtTheDeadline)
{
    HeldChild silent;
    EXPECT_FALSE(StartHeldChild(silent, [](const HeldChildLink& link) {
        AwaitRelease(link);
        return 0;
    }, 1));
    EXPECT_EQ(silent.exitStatus, 128 + SIGKILL);
    EXPECT_EQ(silent.pid, -1);
}

TEST(HeldChild, NoneOutlivesItsRecord)
{
    pid_t pid = -1;
    {
        HeldChild child;
        ASSERT_TRUE(StartHeldChild(child, [](const HeldChildLink& link) {
            // Deaf to a release: only the kill ends it.
            if (!TellReady(link)) {
                return 1;
            }
            for (;;) {
                pause();
            }
        }));
        pid = child.pid;
    }
    EXPECT_TRUE(IsReaped(pid));
}

TEST(HeldChild, NoneOutlivesTheTestProcess)
{
    // The held child keeps the write end of `life` open while it lives, deaf to any release; a
    // test process in between starts it, says its pid through `told` and ends at once, leaving
    // its record behind as a killed test would.
    int life[2];
    int told[2];
    ASSERT_EQ(pipe(life), 0);
    ASSERT_EQ(pipe(told), 0);
    pid_t test = fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        close(told[0]);
        static HeldChild child; // never destroyed: the process ends with _exit
        bool started = StartHeldChild(child, [](const HeldChildLink& link) {
            if (!TellReady(link)) {
                return 1;
            }
            for (;;) {
                pause();
            }
        });
        _exit(started && write(told[1], &child.pid, sizeof child.pid) == sizeof child.pid ? 0
                                                                                         : 1);
    }
    close(life[1]);
    close(told[1]);
    pid_t held = -1;
    bool heard = ReadWithin(told[0], &held, sizeof held);
    close(told[0]);
    int status = 0;
    ASSERT_EQ(waitpid(test, &status, 0), test);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(heard);
    struct pollfd ended = {life[0], POLLIN, 0};
    int ready;
    while ((ready = poll(&ended, 1, 20000)) < 0 && errno == EINTR) {
    }
    char byte;
    EXPECT_TRUE(ready == 1 && read(life[0], &byte, 1) == 0) << "the held child still lives";
    if (ready != 1) {
        kill(held, SIGKILL);
    }
    close(life[0]);
}

} // namespace
