// The synchronous reader's registration: one process at a time, with or without a buffer
// defined; it ends by itself when its process is killed, and the writers then go back to the
// area. A reader that registers takes over what the area gathered.
#include "tests/tracefacility/buffertest.h"
#include "tests/support/files.h"

#include "tracefacility/internal/layout.h"
#include "tracefacility/internal/readerrecord.h"

#include <chrono>
#include <csignal>
#include <sched.h>
#include <string>

namespace {

using SynchronousRegistration = SynchronousReaderTest;

TEST_F(SynchronousRegistration, ASecondProcessIsRefusedUntilTheFirstIsKilled)
{
    for (bool defined : {false, true}) {
        SCOPED_TRACE(defined ? "with a buffer defined" : "without a buffer");
        if (defined) {
            DefineRing(4, 60000);
        }
        HeldChild holder;
        pid_t child = StartRegisteredReader(holder);
        ASSERT_GT(child, 0) << "the child did not register";
        EXPECT_EQ(RegisterSynchronousReader(reader), FACILITY_READER_BUSY);
        EXPECT_FALSE(reader.registered);
        if (defined) {
            EXPECT_EQ(Status().readerPid, static_cast<uint32_t>(child));
            WriteText("into a block");
            FacilityStatus status = Status();
            EXPECT_EQ(status.recordsInBlocks, 1u);
            EXPECT_EQ(status.areaRecords, 0u);
        }

        ASSERT_EQ(kill(child, SIGKILL), 0);
        EXPECT_EQ(WaitHeldChild(holder), 128 + SIGKILL);
        if (defined) {
            // Its writers notice that the reader is gone, at the latest when the status is
            // read (or a block is completed or begun), and write into the area again.
            EXPECT_EQ(Status().readerPid, 0u);
            WriteText("into the area");
            FacilityStatus status = Status();
            EXPECT_EQ(status.readerPid, 0u);
            EXPECT_EQ(status.areaRecords, 1u);
            EXPECT_EQ(status.recordsInBlocks, 1u);
            std::vector<DecodedRecord> records = DecodeStda(Copy());
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].payload, "into the area");
            EXPECT_EQ(records[0].header.sequence, 1u);
        }
        ASSERT_EQ(RegisterSynchronousReader(reader), FACILITY_OK);
        EXPECT_EQ(RegisterSynchronousReader(reader), FACILITY_OK) << "a second call is no change";
        if (defined) {
            EXPECT_EQ(Status().readerPid, static_cast<uint32_t>(getpid()));
        }
        ASSERT_EQ(EndSynchronousReader(reader), FACILITY_OK);
        if (defined) {
            EXPECT_EQ(Status().readerPid, 0u);
            DetachTraceBuffer(trace);
            ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
        }
    }
}

TEST_F(SynchronousRegistration, TheRecordsTheAreaGatheredComeFirstAndItsLossesAreReported)
{
    const struct {
        const char* name;
        uint32_t records;     // written before the reader registers
        size_t payloadSize;
    } cases[] = {
        {"an area with three records", 3, 10},
        {"a wrapped area", 60, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int error = 0;
        ASSERT_EQ(DefineTraceBufferWithBlocks(FACILITY_MIN_STDA_SIZE, 4, 60000, nullptr, &error),
                  FACILITY_OK);
        for (uint32_t i = 0; i < c.records; i++) {
            WriteText(std::string(c.payloadSize, static_cast<char>('a' + i % 26)));
        }
        uint32_t overwritten = Status().areaOverwritten;
        EXPECT_EQ(overwritten != 0, c.records == 60);
        Register();
        WriteText("after");

        // The area is left empty, its numbers following on.
        StdaHeader area = HeaderOf(Copy());
        EXPECT_EQ(area.firstSequence, c.records + 1u);
        EXPECT_EQ(area.nextSequence, c.records + 1u);
        EXPECT_EQ(area.overwritten, 0u);
        std::vector<uint8_t> block = TakeBlock(true);
        TraceBlockHeader header = BlockHeaderOf(block);
        std::vector<DecodedRecord> records = DecodeBlock(block);
        ASSERT_EQ(records.size(), c.records - overwritten + 1u);
        EXPECT_TRUE(AreSequencesConsecutive(records));
        EXPECT_EQ(records.front().header.sequence, overwritten);
        EXPECT_EQ(records.back().payload, "after");
        EXPECT_EQ(header.lostMark, overwritten != 0 ? TRACE_BLOCK_LOST : 0);
        EXPECT_EQ(header.recordsLost, overwritten);
        EXPECT_EQ(header.flags, TRACE_BLOCK_FLAG_INTERRUPTED);
        ASSERT_EQ(EndSynchronousReader(reader), FACILITY_OK);
        DetachTraceBuffer(trace);
        ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    }
}

TEST_F(SynchronousRegistration, WritersNoticeAKilledReaderWithinABlockAndGoBackToTheArea)
{
    DefineRing(4, 60000);
    HeldChild holder;
    pid_t child = StartRegisteredReader(holder);
    ASSERT_GT(child, 0) << "the child did not register";
    WriteText("into a block");
    ASSERT_EQ(kill(child, SIGKILL), 0);
    EXPECT_EQ(WaitHeldChild(holder), 128 + SIGKILL);

    // Nothing but writes: the one that completes the block finds the reader gone.
    ASSERT_EQ(AttachTraceBuffer(trace), FACILITY_OK);
    const std::string text(200, 'w');
    const uint64_t perBlock = (TRACE_BLOCK_MAX_SIZE - TRACE_BLOCK_HEADER_SIZE) /
                              (TRACE_RECORD_HEADER_SIZE + text.size());
    uint64_t written = 1;
    while (TraceBufferControl(trace)->areaRecords == 0) {
        WriteText(text);
        ASSERT_LE(++written, perBlock + 2) << "the writers kept filling blocks for a dead reader";
    }
    FacilityStatus status = Status();
    EXPECT_EQ(status.readerPid, 0u);
    EXPECT_EQ(status.completeBlocks, 1u);
    EXPECT_EQ(status.areaRecords, 1u);
    EXPECT_EQ(status.recordsInBlocks + status.areaRecords, written);
}

// The state letter of process `pid` in /proc, or 0 when it cannot be read.
char ProcessState(pid_t pid)
{
    std::string text = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// The same writer that just found the reader alive, with no new attachment in between: a
// reader killed and reaped is seen within the block (its thread id is free at once); one
// killed but not reaped, a zombie whose thread id is still in use, is seen by a later full
// look at its thread, while the writes go on.
TEST_F(SynchronousRegistration, TheSameWriterNoticesAReaderThatDiedAfterItWasSeenAlive)
{
    const struct {
        const char* what;
        bool reaped;
    } cases[] = {{"killed and reaped", true}, {"killed, a zombie", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DefineRing(4, 60000);
        HeldChild holder;
        pid_t child = StartRegisteredReader(holder);
        ASSERT_GT(child, 0) << "the child did not register";
        WriteText("into a block"); // begins a block: the writer looks at the reader
        ASSERT_EQ(Status().readerPid, static_cast<uint32_t>(child));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        if (c.reaped) {
            EXPECT_EQ(WaitHeldChild(holder), 128 + SIGKILL);
        } else {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (ProcessState(child) != 'Z') {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no zombie";
                sched_yield();
            }
        }
        const std::string text(200, 'w');
        const uint64_t perBlock = (TRACE_BLOCK_MAX_SIZE - TRACE_BLOCK_HEADER_SIZE) /
                                  (TRACE_RECORD_HEADER_SIZE + text.size());
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        uint64_t written = 1;
        while (TraceBufferControl(trace)->areaRecords == 0) {
            WriteText(text);
            written++;
            if (c.reaped) {
                ASSERT_LE(written, perBlock + 2)
                    << "the writers kept filling blocks for a dead reader";
            } else {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                    << "the writers never noticed the dead reader";
            }
        }
        FacilityStatus status = Status();
        EXPECT_EQ(status.readerPid, 0u);
        EXPECT_EQ(status.areaRecords, 1u);
        if (!c.reaped) {
            EXPECT_EQ(WaitHeldChild(holder), 128 + SIGKILL);
        }
        DetachTraceBuffer(trace);
        ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    }
}

// A process that writes through many attachments (keltrace: one per reader of the kernel's ring
// buffers) looks at the reader's thread in full once per look period, not once per attachment:
// the attachments share what a look found. A writer asks whether the reader lives when it
// begins a block; attached anew or borrowed, each attachment here begins one.
TEST_F(SynchronousRegistration, AllAttachmentsOfAProcessShareTheFullLookAtTheReader)
{
    constexpr uint64_t relookNs = 10000000; // the period a full look is good for
    DefineRing(4, 60000);
    HeldChild holder;
    pid_t child = StartRegisteredReader(holder);
    ASSERT_GT(child, 0) << "the child did not register";
    constexpr int attached = 7;
    constexpr int borrowed = 8;
    FacilityAttachment others[attached + borrowed] = {};
    for (int i = 0; i < attached; i++) {
        ASSERT_EQ(AttachTraceBuffer(others[i]), FACILITY_OK);
    }
    for (int i = attached; i < attached + borrowed; i++) {
        BorrowTraceBufferAttachment(trace, others[i]);
    }
    // Records of the largest size, as many as a block holds and one more: each attachment's
    // writes cross into a block of their own.
    const std::string text(TRACE_RECORD_MAX_PAYLOAD, 'b');
    const uint64_t perBlock = (TRACE_BLOCK_MAX_SIZE - TRACE_BLOCK_HEADER_SIZE) /
                              (TRACE_RECORD_HEADER_SIZE + text.size());
    uint64_t looksBefore = ReaderFullLooks();
    auto start = std::chrono::steady_clock::now();
    for (FacilityAttachment& other : others) {
        for (uint64_t i = 0; i <= perBlock; i++) {
            ASSERT_EQ(WriteTraceRecord(other, RECORD_KIND_USER, 0, 0, text.data(), text.size()),
                      FACILITY_OK);
        }
    }
    uint64_t elapsedNs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                             start)
            .count());
    uint64_t looks = ReaderFullLooks() - looksBefore;
    EXPECT_GE(looks, 1u) << "the reader's thread was never looked at";
    EXPECT_LE(looks, 1 + elapsedNs / relookNs)
        << "the attachments looked at the reader each on its own";
    EXPECT_EQ(Status().readerPid, static_cast<uint32_t>(child)) << "a live reader was cleared";
    for (FacilityAttachment& other : others) {
        DetachTraceBuffer(other);
    }
    ASSERT_EQ(kill(child, SIGKILL), 0);
    EXPECT_EQ(WaitHeldChild(holder), 128 + SIGKILL);
    DetachTraceBuffer(trace);
    ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
}

} // namespace
