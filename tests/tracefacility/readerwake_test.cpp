// The synchronous reader's sleeps and wakes: no wake is lost between writers and a sleeping
// reader; a reader that keeps up is woken once for several blocks; a stop, also while the reader
// sleeps, ends with every block filled before it delivered and the block in progress last;
// blocks completed without a wake (their writer died before it, or too few for a wake) are
// taken once the reader's hold ends, not after the flush period.
#include "tests/tracefacility/buffertest.h"

#include "tracefacility/clock.h"
#include "tracefacility/internal/blockring.h"
#include "tracefacility/internal/layout.h"
#include "tracefacility/internal/lock.h"
#include "tracefacility/internal/readerwake.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace {

// The longest any wait here may take; far beyond the reader's hold, far below the 60 s flush
// period the tests use, so that only a reader left asleep by a lost wake reaches it.
constexpr int DEADLINE_SECONDS = 20;

// True once `condition` holds; false when it still does not after DEADLINE_SECONDS.
template <typename Condition> bool PollUntil(Condition condition)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (condition()) {
            return true;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > DEADLINE_SECONDS) {
            return false;
        }
        sched_yield();
    }
}

// A synchronous reader on a thread of its own, which registers and takes blocks until the block
// that a stop completed (TRACE_BLOCK_FLAG_INTERRUPTED). The stop is an eventfd made readable,
// as the spooler's wake descriptor is; the destructor stops and joins it, also when a test
// fails half-way.
struct ThreadReader {
    int stop = -1;
    std::atomic<bool> registered{false};
    std::atomic<bool> finished{false};
    std::atomic<uint64_t> taken{0};
    FacilityResult result = FACILITY_OK; // the first failure; read after the join
    std::vector<std::vector<uint8_t>> blocks;
    std::thread thread;

    ThreadReader() : stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        thread = std::thread([this] { Run(); });
    }
    ~ThreadReader()
    {
        Stop();
        if (thread.joinable()) {
            thread.join();
        }
        if (stop >= 0) {
            close(stop);
        }
    }
    ThreadReader(const ThreadReader&) = delete;
    ThreadReader& operator=(const ThreadReader&) = delete;

    void Stop()
    {
        uint64_t one = 1;
        if (stop >= 0 && write(stop, &one, sizeof one) != sizeof one) {
            ADD_FAILURE() << "the stop cannot be signalled";
        }
    }
    // Stops it and waits for its end; false when it did not end in time.
    bool StopAndJoin()
    {
        Stop();
        bool ended = PollUntil([this] { return finished.load(); });
        if (ended) {
            thread.join();
        }
        return ended;
    }

    void Run()
    {
        SynchronousReader reader{};
        result = RegisterSynchronousReader(reader);
        registered = result == FACILITY_OK;
        std::vector<uint8_t> block(TRACE_BLOCK_MAX_SIZE);
        while (result == FACILITY_OK) {
            result = TakeTraceBlock(reader, block.data(), block.size(), stop, false);
            if (result != FACILITY_OK) {
                break;
            }
            TraceBlockHeader header;
            memcpy(&header, block.data(), sizeof header);
            blocks.emplace_back(block.begin(), block.begin() + header.lastOffset + 1);
            taken++;
            if ((header.flags & TRACE_BLOCK_FLAG_INTERRUPTED) != 0) {
                break;
            }
        }
        if (registered) {
            (void)EndSynchronousReader(reader); // the test's own process ends the rest
        }
        finished = true;
    }
};

// The records of every block a reader took, in order; fails the test on a block that does not
// hold together, on a block number out of turn, or on a stop block that is not the last.
std::vector<DecodedRecord> RecordsOf(const ThreadReader& taker)
{
    std::vector<DecodedRecord> all;
    for (size_t k = 0; k < taker.blocks.size(); k++) {
        SCOPED_TRACE("block " + std::to_string(k + 1));
        TraceBlockHeader header = BlockHeaderOf(taker.blocks[k]);
        EXPECT_EQ(header.blockNumber, k + 1);
        EXPECT_TRUE(IsTraceBlockChecksumValid(taker.blocks[k].data(), taker.blocks[k].size()));
        bool last = k + 1 == taker.blocks.size();
        EXPECT_EQ((header.flags & TRACE_BLOCK_FLAG_INTERRUPTED) != 0, last);
        std::vector<DecodedRecord> records = DecodeBlock(taker.blocks[k]);
        all.insert(all.end(), records.begin(), records.end());
    }
    return all;
}

// The records a block of `text` records holds, and one more that does not fit.
uint32_t RecordsToCompleteABlock(const std::string& text)
{
    return static_cast<uint32_t>((TRACE_BLOCK_MAX_SIZE - TRACE_BLOCK_HEADER_SIZE) /
                                 (TRACE_RECORD_HEADER_SIZE + text.size())) +
           1;
}

using ReaderWakeTest = SynchronousReaderTest;

TEST_F(ReaderWakeTest, NoWakeIsLostBetweenWritersAndASleepingReader)
{
    // A flush period no test waits out: a block completed without its wake would stay unread.
    DefineRing(16, 60000);
    ThreadReader taker;
    ASSERT_TRUE(PollUntil([&taker] { return taker.registered || taker.finished; }));
    ASSERT_TRUE(taker.registered) << taker.result;

    constexpr int writers = 4;
    constexpr uint32_t perWriter = 20000;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++) {
        threads.emplace_back([w, &failures] {
            FacilityAttachment attachment{};
            uint8_t payload[sizeof(WriterPayload) + 96];
            memset(payload, 'a' + w, sizeof payload);
            for (uint32_t counter = 0; counter < perWriter; counter++) {
                WriterPayload identity{static_cast<uint32_t>(w), counter};
                memcpy(payload, &identity, sizeof identity);
                // Sizes vary, so that blocks are completed by writers at any point.
                size_t size = sizeof identity + (counter * 37 + w * 11) % 97;
                if (WriteTraceRecord(attachment, RECORD_KIND_USER, 0, 0, payload, size) !=
                    FACILITY_OK) {
                    failures++;
                }
                // Now and then a pause, so that the reader catches up and goes to sleep.
                if (counter % 4096 == 0) {
                    sched_yield();
                }
            }
            DetachTraceBuffer(attachment);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(failures.load(), 0);

    // Every complete block reaches the reader without a stop: only the block in progress waits.
    uint64_t written = static_cast<uint64_t>(writers) * perWriter;
    EXPECT_TRUE(PollUntil([this, written] {
        FacilityStatus status = Status();
        return status.completeBlocks == 0 &&
               status.recordsDelivered + status.recordsDropped + status.fillingRecords == written;
    })) << "a complete block was left unread";

    // A stop while the reader sleeps ends its wait with the block in progress.
    ASSERT_TRUE(taker.StopAndJoin());
    ASSERT_EQ(taker.result, FACILITY_OK);
    std::vector<DecodedRecord> records = RecordsOf(taker);
    FacilityStatus status = Status();
    EXPECT_EQ(status.recordsDelivered, records.size());
    EXPECT_EQ(status.recordsDelivered + status.recordsDropped, written);
    EXPECT_EQ(status.recordsInBlocks, 0u);
    // Each writer's records come in its own order, none twice.
    uint32_t next[writers] = {};
    for (const DecodedRecord& record : records) {
        WriterPayload identity;
        ASSERT_GE(record.payload.size(), sizeof identity);
        memcpy(&identity, record.payload.data(), sizeof identity);
        ASSERT_LT(identity.writer, static_cast<uint32_t>(writers));
        EXPECT_GE(identity.counter, next[identity.writer]) << "writer " << identity.writer;
        next[identity.writer] = identity.counter + 1;
    }
}

TEST_F(ReaderWakeTest, AReaderThatKeepsUpIsWokenOnceForSeveralBlocks)
{
    DefineRing(16, 60000);
    ThreadReader taker;
    ASSERT_TRUE(PollUntil([&taker] { return taker.registered || taker.finished; }));
    ASSERT_TRUE(taker.registered) << taker.result;
    ASSERT_TRUE(AwaitWaitingReader(trace));

    // One writer as fast as it goes: the reader takes what is complete and sleeps again.
    const std::string text(64, 'k');
    uint32_t wakesBefore = ReaderWakeCount(trace);
    uint64_t written = 0;
    while (Status().blocksDelivered + Status().blocksDropped < 256) {
        for (int k = 0; k < 1000; k++) {
            WriteText(text);
        }
        written += 1000;
    }
    uint32_t wakes = ReaderWakeCount(trace) - wakesBefore;
    uint64_t blocks = Status().blocksDelivered + Status().blocksDropped;
    // Woken for every block it would be about as often as blocks are complete.
    EXPECT_LE(wakes * 2u, blocks) << wakes << " wakes for " << blocks << " blocks";

    // Two more blocks complete, fewer than it waits for: a stop takes them and the rest.
    for (uint32_t k = 0; k < 2 * RecordsToCompleteABlock(text); k++) {
        WriteText(text);
    }
    written += 2 * RecordsToCompleteABlock(text);
    ASSERT_TRUE(taker.StopAndJoin());
    ASSERT_EQ(taker.result, FACILITY_OK);
    std::vector<DecodedRecord> records = RecordsOf(taker);
    FacilityStatus status = Status();
    EXPECT_EQ(status.recordsDelivered, records.size());
    EXPECT_EQ(status.recordsDelivered + status.recordsDropped, written);
    EXPECT_EQ(status.recordsInBlocks, 0u);
    EXPECT_EQ(status.completeBlocks, 0u);
}

TEST_F(ReaderWakeTest, AStopCompletesTheBlockInProgressBehindTheBlocksWaiting)
{
    DefineRing(16, 60000);
    Register();
    const std::string text(200, 's');
    FillBlocks(trace, 3, text);
    uint64_t beforeStop = Status().recordsWritten;
    ASSERT_GT(Status().fillingRecords, 0u);

    std::vector<std::vector<uint8_t>> blocks;
    blocks.push_back(TakeBlock(true));
    // Writers go on after the stop; their records are not the stop's to take.
    for (int k = 0; k < 5; k++) {
        WriteText("after the stop");
    }
    while (blocks.size() < 8 &&
           (BlockHeaderOf(blocks.back()).flags & TRACE_BLOCK_FLAG_INTERRUPTED) == 0) {
        blocks.push_back(TakeBlock(true));
    }
    ASSERT_EQ(blocks.size(), 4u) << "three complete blocks, then the one the stop completed";
    std::vector<DecodedRecord> all;
    for (size_t k = 0; k < blocks.size(); k++) {
        SCOPED_TRACE("block " + std::to_string(k + 1));
        EXPECT_EQ(BlockHeaderOf(blocks[k]).flags, k < 3 ? 0 : TRACE_BLOCK_FLAG_INTERRUPTED);
        std::vector<DecodedRecord> records = DecodeBlock(blocks[k]);
        for (const DecodedRecord& record : records) {
            EXPECT_EQ(record.payload, text);
        }
        all.insert(all.end(), records.begin(), records.end());
    }
    ASSERT_EQ(all.size(), beforeStop);
    EXPECT_TRUE(AreSequencesConsecutive(all));
    EXPECT_EQ(Status().fillingRecords, 5u);
}

TEST_F(ReaderWakeTest, BlocksCompletedWithoutAWakeAreTakenWhenTheHoldEnds)
{
    const struct {
        const char* name;
        bool toWatermark; // as many blocks as the reader waits for, else one
        bool wakes;       // the writer would wake it
    } cases[] = {
        {"the writer of the block at the watermark dies before its wake", true, true},
        {"the trace goes quiet below the watermark", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flush period is far longer than the test may wait: only the reader's hold ends
        // its sleep once no wake comes.
        DefineRing(16, 60000);
        {
            ThreadReader taker;
            ASSERT_TRUE(PollUntil([&taker] { return taker.registered || taker.finished; }));
            ASSERT_TRUE(taker.registered) << taker.result;
            const std::string text(100, 'd');
            bool placed = false;
            for (int attempt = 0; attempt < 50 && !placed; attempt++) {
                // A block completed as writers do: the reader takes it and holds off.
                uint64_t taken = taker.taken;
                for (uint32_t k = 0; k < RecordsToCompleteABlock(text); k++) {
                    WriteText(text);
                }
                ASSERT_TRUE(PollUntil([&taker, taken] { return taker.taken > taken; }));
                ASSERT_TRUE(PollUntil([this] { return Status().readerWaiting; }));
                // Under the lock, as a writer does, the blocks; then no wake, as from a writer
                // killed once it let the lock go.
                ASSERT_EQ(LockTraceBuffer(trace), FACILITY_OK);
                BlockRingControl* ring = TraceBufferRing(trace);
                uint32_t waiting = __atomic_load_n(&ring->readerWaiting, __ATOMIC_RELAXED);
                if ((waiting & READER_WAITING_MODE_MASK) == READER_WAITING_FOR_BLOCKS &&
                    ring->completeBlocks == 0) {
                    uint32_t blocks = c.toWatermark ? waiting >> 16 : 1;
                    ASSERT_GT(waiting >> 16, 1u) << "a ring of 16 blocks has a watermark";
                    BlockWriteNeeds needs{};
                    while (ring->completeBlocks < blocks) {
                        TraceRecordHeader record{};
                        record.size =
                            static_cast<uint16_t>(TRACE_RECORD_HEADER_SIZE + text.size());
                        record.kind = RECORD_KIND_USER;
                        WriteTimes now{RealTimeNanoseconds(), MonotonicNanoseconds()};
                        AppendRecordToBlock(trace, record, text.data(), now, needs);
                    }
                    EXPECT_EQ(needs.wakeReader, c.wakes);
                    placed = true;
                }
                ASSERT_EQ(UnlockTraceBuffer(trace), FACILITY_OK);
            }
            ASSERT_TRUE(placed) << "the reader was never caught holding off";
            EXPECT_TRUE(PollUntil([this] { return Status().completeBlocks == 0; }))
                << "the reader slept on past its hold";
            ASSERT_TRUE(taker.StopAndJoin());
            ASSERT_EQ(taker.result, FACILITY_OK);
            FacilityStatus status = Status();
            EXPECT_EQ(status.recordsDelivered, RecordsOf(taker).size());
            EXPECT_EQ(status.recordsDelivered + status.recordsDropped, status.recordsWritten);
        }
        DetachTraceBuffer(trace);
        ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    }
}

} // namespace
