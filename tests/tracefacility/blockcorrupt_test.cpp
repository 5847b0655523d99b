// Shared ring state that breaks the layout: a complete block whose header does not fit its
// place is dropped and never copied while delivery goes on with the next one, a broken ring is
// emptied rather than written outside, and in both cases the records lost are reported with the
// next block. A writer killed half-way
// through a block's record leaves no sequence number given out twice.
#include "tests/support/lockholder.h"
#include "tests/tracefacility/buffertest.h"

#include "kerneltrace/kerneltrace.h"
#include "tracefacility/internal/layout.h"


namespace {

// One field of the shared state set to a value that breaks it.
struct BrokenField {
    const char* name;
    size_t offset;  // in the block header, or in the ring's control record
    uint32_t value;
    size_t size;    // bytes of the field: 2 or 4
};

void Break(uint8_t* at, const BrokenField& field)
{
    if (field.size == sizeof(uint16_t)) {
        uint16_t value = static_cast<uint16_t>(field.value);
        memcpy(at + field.offset, &value, sizeof value);
    } else {
        memcpy(at + field.offset, &field.value, sizeof field.value);
    }
}

const BrokenField BROKEN_HEADERS[] = {
    {"last offset at the top", offsetof(TraceBlockHeader, lastOffset), 65535, 2},
    {"last offset one past the block", offsetof(TraceBlockHeader, lastOffset), 64512, 2},
    {"last offset inside the header", offsetof(TraceBlockHeader, lastOffset), 62, 2},
    {"header size", offsetof(TraceBlockHeader, headerSize), 32, 2},
    {"magic", offsetof(TraceBlockHeader, magic), 0x4B4C4255, 4},
};

using BlockCorrupt = SynchronousReaderTest;

TEST_F(BlockCorrupt, ADamagedBlockIsDroppedUncopiedCountedLostAndDeliveryGoesOn)
{
    for (const BrokenField& field : BROKEN_HEADERS) {
        SCOPED_TRACE(field.name);
        DefineRing(4, 60000);
        Register();
        uint64_t written = FillBlocks(trace, 2, "a record of the block");
        FacilityStatus status = Status();
        uint32_t oldest = (status.fillingBlock + 4 - status.completeBlocks) % 4;
        uint8_t* block = TraceBufferBlock(trace, oldest);
        TraceBlockHeader header;
        memcpy(&header, block, sizeof header);
        Break(block, field);

        // The damaged block is passed over in the same call: the next one arrives, and nothing
        // behind it in the destination was touched.
        std::vector<uint8_t> destination(LOCAL_TRACE_BUFFER_SIZE, 0xA5);
        ASSERT_EQ(TakeTraceBlock(reader, destination.data(), destination.size(), -1, false),
                  FACILITY_OK);
        std::vector<uint8_t> next(destination.begin(),
                                  destination.begin() + BlockHeaderOf(destination).lastOffset + 1);
        EXPECT_EQ(std::vector<uint8_t>(destination.begin() + static_cast<long>(next.size()),
                                       destination.end()),
                  std::vector<uint8_t>(destination.size() - next.size(), 0xA5));
        TraceBlockHeader nextHeader = BlockHeaderOf(next);
        std::vector<DecodedRecord> records = DecodeBlock(next);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(nextHeader.blockNumber, 1u);
        EXPECT_EQ(nextHeader.lostMark, TRACE_BLOCK_LOST);
        EXPECT_EQ(nextHeader.recordsLost, header.recordCount);
        EXPECT_EQ(records[0].header.sequence, header.recordCount);
        EXPECT_TRUE(IsTraceBlockChecksumValid(next.data(), next.size()));
        EXPECT_EQ(header.recordCount + nextHeader.recordCount + 1, written);
        FacilityStatus after = Status();
        EXPECT_EQ(after.blocksDropped, 1u);
        EXPECT_EQ(after.recordsDropped, header.recordCount);
        EXPECT_EQ(after.blocksDelivered, 1u);
        ASSERT_EQ(EndSynchronousReader(reader), FACILITY_OK);
        DetachTraceBuffer(trace);
        ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    }
}

TEST_F(BlockCorrupt, AStopWithOnlyDamagedBlocksDeliversTheBlockInProgressWithTheirLoss)
{
    DefineRing(4, 60000);
    Register();
    FillBlocks(trace, 1, "a record of the block");
    FacilityStatus status = Status();
    uint32_t oldest = (status.fillingBlock + 4 - status.completeBlocks) % 4;
    uint8_t* block = TraceBufferBlock(trace, oldest);
    TraceBlockHeader header;
    memcpy(&header, block, sizeof header);
    Break(block, BROKEN_HEADERS[0]);

    std::vector<uint8_t> taken = TakeBlock(true);
    TraceBlockHeader takenHeader = BlockHeaderOf(taken);
    EXPECT_EQ(takenHeader.flags, TRACE_BLOCK_FLAG_INTERRUPTED);
    EXPECT_EQ(takenHeader.lostMark, TRACE_BLOCK_LOST);
    EXPECT_EQ(takenHeader.recordsLost, header.recordCount);
    std::vector<DecodedRecord> records = DecodeBlock(taken);
    ASSERT_EQ(records.size(), 1u); // the record that completed the damaged block
    EXPECT_EQ(records[0].header.sequence, header.recordCount);
}

const BrokenField BROKEN_RINGS[] = {
    {"filling block past the ring", offsetof(BlockRingControl, fillingBlock), 4, 4},
    {"filling block at the top", offsetof(BlockRingControl, fillingBlock), 0xFFFFFFFF, 4},
    {"filling bytes past the block", offsetof(BlockRingControl, fillingBytes), 64513, 4},
    {"filling bytes inside the header", offsetof(BlockRingControl, fillingBytes), 10, 4},
    {"more records than fit", offsetof(BlockRingControl, fillingRecords), 5000, 4},
    {"every block complete", offsetof(BlockRingControl, completeBlocks), 4, 4},
    {"complete blocks that do not end at the filling one",
     offsetof(BlockRingControl, completeBlocks), 2, 4},
    {"oldest complete block past the ring", offsetof(BlockRingControl, firstCompleteBlock), 9, 4},
};

TEST_F(BlockCorrupt, AWriterEmptiesABrokenRingInsteadOfWritingOutsideIt)
{
    for (const BrokenField& field : BROKEN_RINGS) {
        SCOPED_TRACE(field.name);
        DefineRing(4, 60000);
        Register();
        WriteText("lost 0");
        WriteText("lost 1");
        Break(reinterpret_cast<uint8_t*>(TraceBufferRing(trace)), field);

        WriteText("new");
        FacilityStatus status = Status();
        EXPECT_EQ(status.ringRepairs, 1u);
        EXPECT_EQ(status.recordsDropped, 2u);
        std::vector<uint8_t> block = TakeBlock(true);
        std::vector<DecodedRecord> records = DecodeBlock(block);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].payload, "new");
        EXPECT_EQ(records[0].header.sequence, 2u);
        EXPECT_EQ(BlockHeaderOf(block).lostMark, TRACE_BLOCK_LOST);
        EXPECT_EQ(BlockHeaderOf(block).recordsLost, 2u);
        ASSERT_EQ(EndSynchronousReader(reader), FACILITY_OK);
        DetachTraceBuffer(trace);
        ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    }
}

} // namespace

namespace {

// Inside the lock: puts a record into the filling block and publishes it as a writer does,
// leaving its sequence number uncounted, as a writer killed just then would.
void PublishHalfWay(FacilityAttachment& attachment)
{
    BlockRingControl* ring = TraceBufferRing(attachment);
    TraceRecordHeader record;
    memset(&record, 0, sizeof record);
    record.size = sizeof record + 4;
    record.kind = RECORD_KIND_USER;
    record.sequence = TraceBufferControl(attachment)->nextSequence;
    uint8_t* at = TraceBufferBlock(attachment, ring->fillingBlock) + ring->fillingBytes;
    memcpy(at, &record, sizeof record);
    memcpy(at + sizeof record, "half", 4);
    ring->fillingRecords++;
    ring->fillingBytes += record.size;
}

using BlockRobust = SynchronousReaderTest;

TEST_F(BlockRobust, AWriterKilledAfterPublishingARecordInABlockGivesNoNumberTwice)
{
    DefineRing(4, 60000);
    Register();
    WriteText("zero");
    WriteText("one");
    HeldChild holder;
    pid_t child = StartLockHolder(holder, PublishHalfWay);
    ASSERT_GT(child, 0) << "the child did not take the lock";
    ASSERT_EQ(kill(child, SIGKILL), 0);
    EXPECT_EQ(WaitHeldChild(holder), 128 + SIGKILL);

    alarm(60); // a wedged lock would block here
    WriteText("after");
    std::vector<DecodedRecord> records = DecodeBlock(TakeBlock(true));
    alarm(0);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_TRUE(AreSequencesConsecutive(records));
    EXPECT_EQ(records[2].payload, "half");
    EXPECT_EQ(records[3].payload, "after");
    FacilityStatus status = Status();
    EXPECT_EQ(status.recordsWritten, 4u);
    EXPECT_EQ(status.recordsDelivered, 4u);
    EXPECT_EQ(status.ringRepairs, 0u);
}

} // namespace

namespace {

// Reservation slots that name every block of the ring for a writer that lives (this thread),
// as another process may leave them, and every block marked as written into by a writer of an
// earlier round: the blocks with records are dropped and counted, and a take that a stop asked
// for still ends at once with a block.
using BlockCorruptSlots = SynchronousReaderTest;

TEST_F(BlockCorruptSlots, SlotsAndMarksThatNameEveryBlockCostRecordsButNeverAStopTake)
{
    for (bool marked : {false, true}) {
        SCOPED_TRACE(marked ? "every block marked" : "a live slot in every block");
        DefineRing(4, 60000);
        Register();
        WriteText("before");
        FacilityControl* control = TraceBufferControl(reader.attachment);
        for (uint32_t block = 0; block < 4; block++) {
            if (marked) {
                uint64_t mark = BLOCK_TAINTED;
                memcpy(TraceBufferBlock(reader.attachment, block) +
                           offsetof(TraceBlockHeader, reserved2),
                       &mark, sizeof mark);
            } else {
                Reservation& slot = control->reservations.slots[block];
                slot.tid = static_cast<uint32_t>(gettid());
                slot.offset = 64;
                slot.bytes = 8;
                slot.records = 1;
                slot.startTime = 0;
                control->reservations.blocks[block] = block + 1;
            }
        }
        alarm(60);
        std::vector<uint8_t> block = TakeBlock(true);
        alarm(0);
        ASSERT_FALSE(block.empty());
        EXPECT_TRUE(IsTraceBlockChecksumValid(block.data(), block.size()));
        TraceBlockHeader header = BlockHeaderOf(block);
        EXPECT_EQ(header.recordCount, 0u) << "the block with the record was not handed over";
        EXPECT_EQ(header.recordsLost, 1u);
        FacilityStatus status = Status();
        EXPECT_EQ(status.recordsWritten, 1u);
        EXPECT_EQ(status.recordsDropped, 1u);
        EXPECT_EQ(status.recordsInBlocks, 0u);
        memset(&control->reservations, 0, sizeof control->reservations);
        EXPECT_EQ(EndSynchronousReader(reader), FACILITY_OK);
        DetachTraceBuffer(trace);
        ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    }
}

} // namespace
