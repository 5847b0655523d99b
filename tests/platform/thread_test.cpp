// DosCreateThread: the thread runs its function with its argument, under a number of its own,
// with the interrupt signals blocked, also on the smallest stacks.
#include "tests/platform/platformsupport.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr int INTERRUPT_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

int reportFd = -1; // where the thread bodies below report

void Report(const void* value, size_t size)
{
    if (write(reportFd, value, size) != static_cast<ssize_t>(size)) {
        _exit(30);
    }
}

void ReportArgument(ULONG argument)
{
    Report(&argument, sizeof argument);
}

// One bit per interrupt signal the thread has blocked, in the order of INTERRUPT_SIGNALS.
ULONG BlockedInterrupts()
{
    sigset_t mask;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0) {
        return 0xFF;
    }
    ULONG bits = 0;
    for (int i = 0; i < 4; i++) {
        if (sigismember(&mask, INTERRUPT_SIGNALS[i]) == 1) {
            bits |= 1u << i;
        }
    }
    return bits;
}

void ReportBlockedInterrupts(ULONG)
{
    ULONG bits = BlockedInterrupts();
    Report(&bits, sizeof bits);
}

// What the spooler's watcher thread does on its small stack: format, and create, post, wait
// on and close a semaphore. Reports the stack size it got.
void WorkOnSmallStack(ULONG)
{
    char line[64];
    snprintf(line, sizeof line, "DosWaitEventSem returned %u", 640u);
    HEV event = 0;
    ULONG ok = DosCreateEventSem(nullptr, &event, 0, 0) == NO_ERROR &&
               DosPostEventSem(event) == NO_ERROR &&
               DosWaitEventSem(event, SEM_INDEFINITE_WAIT) == NO_ERROR &&
               DosCloseEventSem(event) == NO_ERROR && line[0] == 'D';
    pthread_attr_t attributes;
    size_t stackSize = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0 ||
        pthread_attr_getstacksize(&attributes, &stackSize) != 0 ||
        pthread_attr_destroy(&attributes) != 0) {
        ok = 0;
    }
    Report(&ok, sizeof ok);
    Report(&stackSize, sizeof stackSize);
}

class PlatformThreadTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe(report), 0);
        reportFd = report[1];
    }
    void TearDown() override
    {
        close(report[0]);
        close(report[1]);
    }

    int report[2] = {-1, -1};
};

TEST_F(PlatformThreadTest, RunsTheFunctionWithItsArgument)
{
    TID first = 0;
    TID second = 0;
    ASSERT_EQ(DosCreateThread(&first, ReportArgument, 0xC0FFEE, 0, 65536), NO_ERROR);
    ULONG seen = 0;
    ASSERT_TRUE(ReadWithin(report[0], &seen, sizeof seen));
    EXPECT_EQ(seen, 0xC0FFEEu);
    ASSERT_EQ(DosCreateThread(&second, ReportArgument, 7, STACK_COMMITTED, 65536), NO_ERROR);
    ASSERT_TRUE(ReadWithin(report[0], &seen, sizeof seen));
    EXPECT_EQ(seen, 7u);
    // Number 1 is the process's first thread.
    EXPECT_GE(first, 2u);
    EXPECT_GE(second, 2u);
}

// The thread starts with the four signals blocked, and the creator's own mask is as before.
TEST_F(PlatformThreadTest, ThreadBlocksTheInterruptSignals)
{
    ULONG creatorBefore = BlockedInterrupts();
    ASSERT_EQ(creatorBefore, 0u);
    TID thread = 0;
    ASSERT_EQ(DosCreateThread(&thread, ReportBlockedInterrupts, 0, 0, 8182), NO_ERROR);
    EXPECT_EQ(BlockedInterrupts(), creatorBefore);
    ULONG blocked = 0;
    ASSERT_TRUE(ReadWithin(report[0], &blocked, sizeof blocked));
    EXPECT_EQ(blocked, 0xFu);
}

// A stack below the minimum (the spooler asks for 8182 bytes, 0 is the extreme) is raised to
// a whole number of pages at or above it, and real work runs on it.
TEST_F(PlatformThreadTest, TinyStacksAreRaisedToTheMinimum)
{
    long pageSize = sysconf(_SC_PAGESIZE);
    ASSERT_GT(pageSize, 0);
    for (ULONG cbStack : {0u, 1u, 8182u}) {
        TID thread = 0;
        ASSERT_EQ(DosCreateThread(&thread, WorkOnSmallStack, 0, 0, cbStack), NO_ERROR);
        ULONG ok = 0;
        size_t stackSize = 0;
        ASSERT_TRUE(ReadWithin(report[0], &ok, sizeof ok)) << cbStack;
        ASSERT_TRUE(ReadWithin(report[0], &stackSize, sizeof stackSize)) << cbStack;
        EXPECT_EQ(ok, 1u) << cbStack;
        EXPECT_GE(stackSize, static_cast<size_t>(PTHREAD_STACK_MIN)) << cbStack;
#ifndef __SANITIZE_THREAD__
        // ThreadSanitizer raises a small stack to a minimum of its own, not a whole number of
        // pages, after the platform layer has rounded it.
        EXPECT_EQ(stackSize % static_cast<size_t>(pageSize), 0u) << cbStack;
#endif
    }
}

TEST_F(PlatformThreadTest, UnsupportedRequestsAreRefused)
{
    TID thread = 0;
    EXPECT_EQ(DosCreateThread(&thread, ReportArgument, 0, CREATE_SUSPENDED, 65536),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosCreateThread(&thread, ReportArgument, 0, 0x100, 65536), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosCreateThread(&thread, nullptr, 0, 0, 65536), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosCreateThread(nullptr, ReportArgument, 0, 0, 65536), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(thread, 0u);
}

} // namespace
