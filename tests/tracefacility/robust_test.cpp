// A process killed while it holds the buffer's lock: the next writer goes on, and what the dead
// one left half done is recounted or repaired. (Stopped holders and lock words that name no
// holder: lockwait_test.cpp.)
#include "tests/support/lockholder.h"
#include "tests/tracefacility/buffertest.h"

#include "tracefacility/internal/layout.h"

#include <cerrno>
#include <csignal>

namespace {

// What the lock holder does to the shared state before it is killed.
enum HolderAction {
    HOLD_ONLY,           // takes the lock and nothing else
    TAKE_NUMBER,         // takes a sequence number and writes bytes it never publishes
    BREAK_OFFSETS,       // leaves next-write behind end
};

// What `action` does to the shared state inside the lock.
void DoInsideTheLock(FacilityAttachment& attachment, HolderAction action)
{
    StdaHeader* header = TraceBufferStdaHeader(attachment);
    if (action == TAKE_NUMBER) {
        TraceBufferControl(attachment)->nextSequence++;
        memset(TraceBufferStda(attachment) + header->nextWrite, 0x77, 100);
    } else if (action == BREAK_OFFSETS) {
        header->nextWrite = static_cast<uint16_t>(header->end + 7);
    }
}

using FacilityRobustLock = SystemTraceBufferTest;

TEST_F(FacilityRobustLock, AHolderKilledWithTheLockDoesNotWedgeTheNextWriter)
{
    const struct {
        HolderAction action;
        const char* name;
        uint32_t recordsKept;   // of the two written before
        uint64_t newSequence;   // of the record written after the kill
        uint32_t repairs;
    } cases[] = {
        {HOLD_ONLY, "holding only", 2, 2, 0},
        {TAKE_NUMBER, "a record half written", 2, 2, 0},
        {BREAK_OFFSETS, "offsets broken", 0, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Define();
        WriteText("zero");
        WriteText("one");
        HeldChild holder;
        pid_t child = StartLockHolder(
            holder, [&c](FacilityAttachment& attachment) { DoInsideTheLock(attachment, c.action); });
        ASSERT_GT(child, 0) << "the child did not take the lock";
        ASSERT_EQ(kill(child, SIGKILL), 0);
        EXPECT_EQ(WaitHeldChild(holder), 128 + SIGKILL);

        // A wedged lock would block here; the alarm ends the test instead of hanging it.
        alarm(60);
        WriteText("after");
        std::vector<uint8_t> copy = Copy();
        WriteText("and on");
        std::vector<uint8_t> next = Copy();
        alarm(0);

        std::vector<DecodedRecord> records = DecodeStda(copy);
        StdaHeader header = HeaderOf(copy);
        ASSERT_EQ(records.size(), c.recordsKept + 1u);
        EXPECT_TRUE(AreSequencesConsecutive(records));
        EXPECT_EQ(records.back().payload, "after");
        EXPECT_EQ(records.back().header.sequence, c.newSequence);
        EXPECT_EQ(records.size() + header.overwritten, header.nextSequence - header.firstSequence);
        EXPECT_EQ(header.overwritten, 2 - c.recordsKept);
        std::vector<DecodedRecord> later = DecodeStda(next);
        ASSERT_EQ(later.size(), 1u);
        EXPECT_EQ(later[0].header.sequence, c.newSequence + 1);
        FacilityStatus status = Status();
        EXPECT_EQ(status.repairs, c.repairs);
        EXPECT_EQ(status.recordsWritten, c.newSequence + 2);
        DetachTraceBuffer(trace);
        ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    }
}

} // namespace
