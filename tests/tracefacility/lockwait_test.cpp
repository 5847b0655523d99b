// Waits for the buffer's lock while another process keeps it: a holder stopped inside the lock
// is named and waited out no longer than the bound, a stop request ends the wait, the buffer
// can be removed meanwhile and its waiters learn that it is gone; a lock word that names no
// live holder is taken over, never hangs anyone and never ends anyone on an assertion.
#include "tests/support/lockholder.h"
#include "tests/tracefacility/buffertest.h"

#include "tracefacility/internal/layout.h"
#include "tracefacility/internal/lock.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

namespace {

// Lets a stopped holder go on and returns its exit status.
int ContinueHolder(ChildProcesses& holders)
{
    pid_t holder = holders.running.back();
    holders.running.pop_back();
    return ContinueLockHolder(holder);
}

uint32_t LockWordOf(const FacilityAttachment& attachment)
{
    return __atomic_load_n(&TraceBufferControl(attachment)->lockWord, __ATOMIC_RELAXED);
}

using FacilityLockWait = SystemTraceBufferTest;

TEST_F(FacilityLockWait, AHolderStoppedInsideTheLockIsNamedAndEveryCallGivesUp)
{
    Define();
    WriteText("before");
    ChildProcesses holders;
    pid_t holder = StartStoppedLockHolder();
    ASSERT_GT(holder, 0) << "the child did not stop inside the lock";
    holders.running.push_back(holder);

    alarm(60); // a wait that never ends fails the test here instead of hanging it
    EXPECT_EQ(WriteTraceRecord(trace, RECORD_KIND_USER, 0, 0, "lost", 4), FACILITY_LOCK_HELD);
    EXPECT_EQ(trace.lockHolder, static_cast<uint32_t>(holder));
    EXPECT_EQ(trace.lockHolderProcess, static_cast<uint32_t>(holder));
    EXPECT_TRUE(trace.lockHolderStopped);
    EXPECT_GE(trace.lockHeldMs, FACILITY_LOCK_BOUND_MS);
    std::vector<uint8_t> destination(STDA_MAX_SIZE, 0xA5);
    EXPECT_EQ(CopyTraceArea(trace, destination.data(), destination.size()), FACILITY_LOCK_HELD);
    EXPECT_EQ(destination, std::vector<uint8_t>(STDA_MAX_SIZE, 0xA5));
    FacilityStatus status;
    EXPECT_EQ(ReadTraceBufferStatus(trace, status), FACILITY_LOCK_HELD);

    // With a stop requested the wait ends before the bound would end it.
    int stop = eventfd(1, EFD_CLOEXEC);
    ASSERT_GE(stop, 0);
    trace.watchStop = true;
    trace.stopDescriptor = stop;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(WriteTraceRecord(trace, RECORD_KIND_USER, 0, 0, "lost", 4), FACILITY_LOCK_HELD);
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(FACILITY_LOCK_BOUND_MS));
    EXPECT_TRUE(trace.lockHolderStopped);
    trace.watchStop = false;
    close(stop);

    // Continued, the holder lets go, and nothing that gave up left a trace.
    EXPECT_EQ(ContinueHolder(holders), 0);
    WriteText("after");
    std::vector<DecodedRecord> records = DecodeStda(Copy());
    alarm(0);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].payload, "before");
    EXPECT_EQ(records[1].payload, "after");
    EXPECT_TRUE(AreSequencesConsecutive(records));
    EXPECT_EQ(Status().recordsWritten, 2u);
}

TEST_F(FacilityLockWait, ABufferIsRemovedUnderAStoppedHolderAndItsWaitersLearnItIsGone)
{
    Define();
    ChildProcesses holders;
    pid_t holder = StartStoppedLockHolder();
    ASSERT_GT(holder, 0) << "the child did not stop inside the lock";
    holders.running.push_back(holder);
    ASSERT_EQ(AttachTraceBuffer(trace), FACILITY_OK);

    // A writer in another process waits for the lock; it asks again while the bound ends its
    // wait, until the removal tells it the buffer is gone.
    ChildProcesses waiters;
    pid_t waiter = ForkChild([] {
        alarm(60);
        FacilityAttachment attachment{};
        FacilityResult result = FACILITY_LOCK_HELD;
        for (int round = 0; round < 50 && result == FACILITY_LOCK_HELD; round++) {
            result = WriteTraceRecord(attachment, RECORD_KIND_USER, 0, 0, "x", 1);
        }
        return result == FACILITY_NOT_DEFINED ? 0 : 100 + result;
    });
    ASSERT_GT(waiter, 0);
    waiters.running.push_back(waiter);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((LockWordOf(trace) & LOCK_WAITERS) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer never waited";
        sched_yield();
    }

    EXPECT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    FacilityAttachment probe{};
    EXPECT_EQ(AttachTraceBuffer(probe), FACILITY_NOT_DEFINED);
    EXPECT_EQ(WaitChild(waiter), 0);
    waiters.running.clear();
    EXPECT_EQ(ContinueHolder(holders), 0);

    DetachTraceBuffer(trace);
    Define();
    WriteText("fresh");
    EXPECT_EQ(DecodeStda(Copy()).size(), 1u);
}

// A process that has ended, reaped: its id names no thread.
pid_t EndedProcess()
{
    pid_t child = ForkChild([] { return 0; });
    return WaitChild(child) == 0 ? child : -1;
}

TEST_F(FacilityLockWait, ALockWordThatNamesNoLiveHolderIsTakenOverAndALiveOneIsWaitedOut)
{
    const struct {
        const char* name;
        uint32_t word;
        bool held; // names a live thread: waited out to the bound, never taken over
    } cases[] = {
        {"every bit", 0xFFFFFFFFu, false},
        {"the waiters bit alone", LOCK_WAITERS, false},
        {"a stray bit", 0x40000000u, false},
        {"an id beyond any thread", LOCK_HOLDER_MASK, false},
        {"this thread's own id", static_cast<uint32_t>(gettid()), false},
        {"a process that ended", static_cast<uint32_t>(EndedProcess()) | LOCK_WAITERS, false},
        {"process 1", 1u, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Define();
        WriteText("zero");
        WriteText("one");
        __atomic_store_n(&TraceBufferControl(trace)->lockWord, c.word, __ATOMIC_RELAXED);

        alarm(60);
        FacilityResult result = WriteTraceRecord(trace, RECORD_KIND_USER, 0, 0, "two", 3);
        if (c.held) {
            EXPECT_EQ(result, FACILITY_LOCK_HELD);
            EXPECT_EQ(trace.lockHolder, 1u);
            EXPECT_FALSE(trace.lockHolderStopped);
            EXPECT_EQ(LockWordOf(trace) & LOCK_HOLDER_MASK, 1u) << "a live holder's lock was taken";
        } else {
            ASSERT_EQ(result, FACILITY_OK);
            std::vector<DecodedRecord> records = DecodeStda(Copy());
            ASSERT_EQ(records.size(), 3u);
            EXPECT_TRUE(AreSequencesConsecutive(records));
            EXPECT_EQ(records[2].payload, "two");
            EXPECT_EQ(LockWordOf(trace), 0u);
        }
        alarm(0);
        // Removal needs no lock, whatever its word says.
        DetachTraceBuffer(trace);
        EXPECT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    }
}

TEST_F(FacilityLockWait, InAnotherPidNamespaceNoHolderIsTakenForGone)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a PID namespace";
    }
    Define();
    WriteText("zero");
    uint32_t ended = static_cast<uint32_t>(EndedProcess());
    ASSERT_EQ(AttachTraceBuffer(trace), FACILITY_OK);
    EXPECT_TRUE(trace.threadIdsShared);
    __atomic_store_n(&TraceBufferControl(trace)->lockWord, ended, __ATOMIC_RELAXED);

    // There the id may be a live thread's: the wait ends at the bound, and the lock stays.
    pid_t outer = ForkChild([] {
        if (unshare(CLONE_NEWPID) != 0) {
            return 100;
        }
        pid_t inner = fork();
        if (inner == 0) {
            alarm(60);
            FacilityAttachment attachment{};
            if (AttachTraceBuffer(attachment) != FACILITY_OK || attachment.threadIdsShared) {
                _exit(101);
            }
            FacilityResult result =
                WriteTraceRecord(attachment, RECORD_KIND_USER, 0, 0, "inner", 5);
            _exit(result == FACILITY_LOCK_HELD ? 0 : 110 + result);
        }
        return WaitChild(inner);
    });
    EXPECT_EQ(WaitChild(outer), 0);
    EXPECT_EQ(LockWordOf(trace) & LOCK_HOLDER_MASK, ended);

    // Here the id names no thread, and the lock is taken over.
    WriteText("one");
    std::vector<DecodedRecord> records = DecodeStda(Copy());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].payload, "one");
}

} // namespace
