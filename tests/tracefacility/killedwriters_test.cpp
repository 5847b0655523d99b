// Writers killed anywhere in their writes (under the lock, or while they copy records into room
// they reserved in the filling block), and synchronous readers killed anywhere in a take (also
// while they copy a claimed block): what is handed over holds whole records only, the sequence
// numbers missing between two blocks are the ones the later block reports lost, and the counts
// stay exact: every record written is copied, overwritten, in the area, delivered, dropped or
// still in the blocks.
#include "tests/tracefacility/buffertest.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <random>

namespace {

// A test record's payload: its writer, its counter, then filler bytes made from both, so that a
// record of which only a part was written shows.
struct KillPayload {
    uint32_t writer;
    uint32_t counter;
};
constexpr size_t KILL_FILLER = 40;

uint8_t FillerByte(uint32_t writer, uint32_t counter, size_t k)
{
    return static_cast<uint8_t>(writer * 31 + counter * 7 + k);
}

bool IsPayloadWhole(const std::string& payload, KillPayload* identity)
{
    if (payload.size() != sizeof *identity + KILL_FILLER) {
        return false;
    }
    memcpy(identity, payload.data(), sizeof *identity);
    for (size_t k = 0; k < KILL_FILLER; k++) {
        if (static_cast<uint8_t>(payload[sizeof *identity + k]) !=
            FillerByte(identity->writer, identity->counter, k)) {
            return false;
        }
    }
    return true;
}

// In a child: writes batches of 1 to 8 records, and every fifth write a single record, until
// it is killed.
int WriteUntilKilled(uint32_t writer)
{
    FacilityAttachment attachment{};
    constexpr size_t recordSize = TRACE_RECORD_HEADER_SIZE + sizeof(KillPayload) + KILL_FILLER;
    std::vector<uint8_t> batch(8 * recordSize);
    for (uint32_t counter = 0, round = 0;; round++) {
        uint8_t payload[sizeof(KillPayload) + KILL_FILLER];
        if (round % 5 == 0) {
            KillPayload identity{writer, counter};
            memcpy(payload, &identity, sizeof identity);
            for (size_t k = 0; k < KILL_FILLER; k++) {
                payload[sizeof identity + k] = FillerByte(writer, counter, k);
            }
            FacilityResult result =
                WriteTraceRecord(attachment, RECORD_KIND_USER, 0, 0, payload, sizeof payload);
            if (result != FACILITY_OK) {
                return 100 + result;
            }
            counter++;
            continue;
        }
        uint32_t count = 1 + round % 8;
        for (uint32_t i = 0; i < count; i++, counter++) {
            TraceRecordHeader header;
            memset(&header, 0, sizeof header);
            header.size = static_cast<uint16_t>(recordSize);
            header.kind = RECORD_KIND_USER;
            uint8_t* at = batch.data() + i * recordSize;
            memcpy(at, &header, sizeof header);
            KillPayload identity{writer, counter};
            memcpy(at + sizeof header, &identity, sizeof identity);
            for (size_t k = 0; k < KILL_FILLER; k++) {
                at[sizeof header + sizeof identity + k] = FillerByte(writer, counter, k);
            }
        }
        FacilityResult result = WriteTraceRecords(attachment, batch.data(), count * recordSize);
        if (result != FACILITY_OK) {
            return 100 + result;
        }
    }
}

pid_t StartKilledWriter(ChildProcesses& children, uint32_t writer)
{
    pid_t child = ForkChild([writer] { return WriteUntilKilled(writer); });
    if (child > 0) {
        children.running.push_back(child);
    }
    return child;
}

// Kills writer `index` of `children` and reaps it; it must not have ended on its own.
void KillWriter(ChildProcesses& children, size_t index)
{
    pid_t child = children.running[index];
    ASSERT_EQ(kill(child, SIGKILL), 0);
    EXPECT_EQ(WaitChild(child), 128 + SIGKILL) << "the writer failed before it was killed";
    children.running.erase(children.running.begin() + static_cast<long>(index));
}

uint64_t MonotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Waits until `attachment`'s buffer has more than `records` records written (at most 20
// seconds): the writers are at work.
bool AwaitMoreRecords(FacilityAttachment& attachment, uint64_t records)
{
    uint64_t deadline = MonotonicMs() + 20000;
    FacilityStatus status;
    while (MonotonicMs() < deadline) {
        if (ReadTraceBufferStatus(attachment, status) == FACILITY_OK &&
            status.recordsWritten > records) {
            return true;
        }
        sched_yield();
    }
    return false;
}

// What the records handed over so far showed.
struct Handover {
    uint64_t records = 0;                 // records handed over
    uint64_t nextSequence = 0;            // the sequence number the next hand-over begins with
    uint64_t reportedLost = 0;            // what the blocks reported lost
    std::map<uint32_t, int64_t> counters; // the last counter of each writer
};

// Checks the records of one hand-over (a block or a copy): whole, numbered one by one, each
// writer's counters rising.
void CheckRecords(const std::vector<DecodedRecord>& records, Handover& seen)
{
    EXPECT_TRUE(AreSequencesConsecutive(records));
    for (const DecodedRecord& record : records) {
        KillPayload identity;
        ASSERT_TRUE(IsPayloadWhole(record.payload, &identity))
            << "record " << record.header.sequence << " was handed over half written";
        auto last = seen.counters.emplace(identity.writer, -1).first;
        EXPECT_GT(static_cast<int64_t>(identity.counter), last->second);
        last->second = identity.counter;
    }
    seen.records += records.size();
}

void ExpectExactCounts(const FacilityStatus& status)
{
    EXPECT_EQ(status.recordsWritten, status.recordsCopied + status.recordsOverwritten +
                                         status.areaRecords + status.recordsDelivered +
                                         status.recordsDropped + status.recordsInBlocks);
}

constexpr int WRITERS = 4;
constexpr int KILLS = 12;

using KilledWriters = SynchronousReaderTest;

TEST_F(KilledWriters, WritersKilledAnywhereLeaveWholeRecordsAndExactCounts)
{
    for (bool toBlocks : {true, false}) {
        SCOPED_TRACE(toBlocks ? "into the blocks" : "into the area");
        DefineRing(4, 5);
        if (toBlocks) {
            Register();
        }
        std::mt19937 random(toBlocks ? 19 : 91);
        Handover seen;
        ChildProcesses writers;
        uint32_t nextWriter = 0;
        for (int w = 0; w < WRITERS; w++) {
            ASSERT_GT(StartKilledWriter(writers, nextWriter++), 0);
        }
        alarm(120); // a hand-over that never comes fails the test instead of hanging it
        // A hand-over, then a writer killed at whatever point of its write it has reached, and
        // a new one started.
        auto handOver = [&](bool last) {
            if (toBlocks) {
                std::vector<uint8_t> block = TakeBlock(last);
                ASSERT_FALSE(block.empty());
                EXPECT_TRUE(IsTraceBlockChecksumValid(block.data(), block.size()));
                TraceBlockHeader header = BlockHeaderOf(block);
                std::vector<DecodedRecord> records = DecodeBlock(block);
                if (!records.empty()) {
                    EXPECT_EQ(header.recordsLost, records[0].header.sequence - seen.nextSequence);
                    seen.nextSequence = records.back().header.sequence + 1;
                }
                seen.reportedLost += header.recordsLost;
                CheckRecords(records, seen);
            } else {
                std::vector<uint8_t> copy = Copy();
                StdaHeader header = HeaderOf(copy);
                std::vector<DecodedRecord> records = DecodeStda(copy);
                EXPECT_EQ(records.size() + header.overwritten,
                          header.nextSequence - header.firstSequence);
                CheckRecords(records, seen);
            }
        };
        for (int kill = 0; kill < KILLS; kill++) {
            // Records written since the last hand-over complete a block within the flush
            // period, whatever becomes of the writers.
            ASSERT_TRUE(AwaitMoreRecords(trace, Status().recordsWritten + 100));
            ASSERT_EQ(ReapChildren(writers, false), 0) << "a writer failed before it was killed";
            handOver(false);
            KillWriter(writers, random() % writers.running.size());
            ASSERT_GT(StartKilledWriter(writers, nextWriter++), 0);
        }
        while (!writers.running.empty()) {
            KillWriter(writers, 0);
        }
        // What is left: the complete blocks, then the filling one (or the area once more).
        // Each take is one that a stop asked for, which never waits: a block a dead writer
        // left unfinished may be dropped meanwhile.
        if (toBlocks) {
            for (FacilityStatus status = Status();
                 status.completeBlocks > 0 || status.fillingRecords > 0; status = Status()) {
                handOver(true);
            }
        } else {
            handOver(true);
        }
        alarm(0);

        FacilityStatus status = Status();
        ExpectExactCounts(status);
        EXPECT_GT(status.recordsWritten, 0u);
        EXPECT_EQ(status.recordsInBlocks, 0u);
        if (toBlocks) {
            EXPECT_EQ(seen.records, status.recordsDelivered);
            EXPECT_EQ(seen.records + status.recordsDropped, status.recordsWritten);
            EXPECT_LE(seen.reportedLost, status.recordsDropped);
            EXPECT_EQ(status.recordsCopied + status.recordsOverwritten + status.areaRecords, 0u);
            EXPECT_EQ(EndSynchronousReader(reader), FACILITY_OK);
        } else {
            EXPECT_EQ(status.recordsCopied, seen.records);
            EXPECT_EQ(status.areaRecords, 0u);
        }
        DetachTraceBuffer(trace);
        EXPECT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    }
}

// In a child: registers as the synchronous reader and takes blocks until it is killed.
int TakeUntilKilled()
{
    SynchronousReader childReader{};
    if (RegisterSynchronousReader(childReader) != FACILITY_OK) {
        return 100;
    }
    std::vector<uint8_t> block(TRACE_BLOCK_MAX_SIZE);
    for (;;) {
        FacilityResult result =
            TakeTraceBlock(childReader, block.data(), block.size(), -1, false);
        if (result != FACILITY_OK) {
            return 100 + result;
        }
    }
}

using KilledReaders = SynchronousReaderTest;

TEST_F(KilledReaders, ReadersKilledAnywhereInATakeLeaveExactCounts)
{
    DefineRing(4, 5);
    ChildProcesses writers;
    for (int w = 0; w < WRITERS; w++) {
        ASSERT_GT(StartKilledWriter(writers, static_cast<uint32_t>(w)), 0);
    }
    std::mt19937 random(7);
    for (int kill = 0; kill < KILLS; kill++) {
        SCOPED_TRACE("reader " + std::to_string(kill));
        pid_t child = ForkChild(TakeUntilKilled);
        ASSERT_GT(child, 0);
        // Killed once it has taken a block or two, at whatever point of a take it has reached.
        uint64_t delivered = Status().blocksDelivered;
        uint64_t deadline = MonotonicMs() + 20000;
        uint64_t wanted = delivered + 1 + random() % 2;
        while (Status().blocksDelivered < wanted && MonotonicMs() < deadline) {
            sched_yield();
        }
        EXPECT_GE(Status().blocksDelivered, wanted) << "the reader took no block";
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        EXPECT_EQ(WaitChild(child), 128 + SIGKILL) << "the reader failed before it was killed";
    }
    while (!writers.running.empty()) {
        KillWriter(writers, 0);
    }

    // A reader of its own takes what is left; a block a killed reader had claimed is counted as
    // lost, never delivered twice nor forgotten.
    Register();
    alarm(60);
    uint64_t taken = 0;
    for (FacilityStatus status = Status(); status.completeBlocks > 0 || status.fillingRecords > 0;
         status = Status()) {
        std::vector<uint8_t> block = TakeBlock(true);
        ASSERT_FALSE(block.empty());
        EXPECT_TRUE(IsTraceBlockChecksumValid(block.data(), block.size()));
        taken += DecodeBlock(block).size();
    }
    alarm(0);
    FacilityStatus status = Status();
    EXPECT_GT(status.recordsWritten, 0u);
    EXPECT_EQ(status.recordsInBlocks, 0u);
    EXPECT_GE(status.recordsDelivered, taken);
    ExpectExactCounts(status);
}

} // namespace
