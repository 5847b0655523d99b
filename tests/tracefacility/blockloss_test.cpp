// A reader that falls behind while several processes write: the oldest blocks are dropped, and
// the next block delivered says exactly how many records were lost, so that every record
// written is either in a delivered block or counted as lost.
#include "tests/tracefacility/buffertest.h"

#include <map>

namespace {

constexpr int WRITERS = 4;
constexpr uint32_t RECORDS_PER_WRITER = 3000;

using BlockLoss = SynchronousReaderTest;

TEST_F(BlockLoss, AReaderThatFellBehindIsToldExactlyHowManyRecordsWereLost)
{
    DefineRing(4, 60000);
    Register();
    ChildProcesses writers;
    int start = StartWriters(writers, WRITERS, RECORDS_PER_WRITER, 300);
    ASSERT_GE(start, 0);
    close(start); // all writers start now, and the reader takes nothing until they end
    EXPECT_EQ(ReapChildren(writers, true), 0);

    // Taken as at a stop, which never waits: a block that a writer stalled in its copy may
    // have written into after the ring came round to it again is dropped meanwhile, and the
    // last block taken may then be an empty one that reports that loss.
    std::vector<std::vector<uint8_t>> blocks;
    for (FacilityStatus status = Status(); status.completeBlocks > 0 || status.fillingRecords > 0;
         status = Status()) {
        blocks.push_back(TakeBlock(true));
    }

    const uint64_t total = static_cast<uint64_t>(WRITERS) * RECORDS_PER_WRITER;
    uint64_t nextSequence = 0; // the sequence number the next block should begin with
    uint64_t delivered = 0;
    uint64_t reportedLost = 0;
    std::map<uint32_t, int64_t> lastCounter;
    for (size_t k = 0; k < blocks.size(); k++) {
        SCOPED_TRACE("block " + std::to_string(k + 1));
        TraceBlockHeader header = BlockHeaderOf(blocks[k]);
        std::vector<DecodedRecord> records = DecodeBlock(blocks[k]);
        if (records.empty() && k + 1 == blocks.size()) {
            nextSequence += header.recordsLost;
            reportedLost += header.recordsLost;
            continue;
        }
        ASSERT_FALSE(records.empty());
        EXPECT_TRUE(IsTraceBlockChecksumValid(blocks[k].data(), blocks[k].size()));
        EXPECT_TRUE(AreSequencesConsecutive(records));
        // What is missing between this block and the one before is what it reports lost.
        uint64_t gap = records[0].header.sequence - nextSequence;
        EXPECT_EQ(header.recordsLost, gap);
        EXPECT_EQ(header.lostMark, gap != 0 ? TRACE_BLOCK_LOST : 0);
        nextSequence = records.back().header.sequence + 1;
        delivered += records.size();
        reportedLost += header.recordsLost;
        for (const DecodedRecord& record : records) {
            WriterPayload identity;
            memcpy(&identity, record.payload.data(), sizeof identity);
            auto last = lastCounter.emplace(identity.writer, -1).first;
            EXPECT_GT(static_cast<int64_t>(identity.counter), last->second);
            last->second = identity.counter;
        }
    }
    EXPECT_EQ(BlockHeaderOf(blocks[0]).lostMark, TRACE_BLOCK_LOST) << "the reader fell behind";
    EXPECT_EQ(nextSequence, total);
    EXPECT_EQ(delivered + reportedLost, total);

    FacilityStatus status = Status();
    EXPECT_EQ(status.recordsWritten, total);
    EXPECT_EQ(status.recordsDelivered, delivered);
    EXPECT_EQ(status.recordsDropped, reportedLost);
    EXPECT_EQ(status.recordsInBlocks, 0u);
    EXPECT_GT(status.blocksDropped, 0u);
    EXPECT_EQ(status.recordsWritten, status.recordsCopied + status.recordsOverwritten +
                                         status.areaRecords + status.recordsDelivered +
                                         status.recordsDropped + status.recordsInBlocks);
}

} // namespace
