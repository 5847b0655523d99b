// Trace blocks handed to the synchronous reader: full ones in order, each with its checksum and
// length; a block completed by its flush period on a quiet system; an empty one on a stop; a
// waiting reader woken by writers in other processes.
#include "tests/support/heldchild.h"
#include "tests/tracefacility/buffertest.h"

#include <fcntl.h>

namespace {

constexpr unsigned HANG_GUARD_SECONDS = 20;

using BlockDelivery = SynchronousReaderTest;

TEST_F(BlockDelivery, FullBlocksComeInOrderEachWithItsNumberChecksumAndLength)
{
    DefineRing(16, 60000);
    Register();
    // Payloads of many sizes, so that blocks end with room left that no next record fits.
    std::vector<std::string> written;
    while (Status().completeBlocks < 3) {
        size_t i = written.size();
        written.push_back(std::string((i * 53) % 700 + 1, static_cast<char>('a' + i % 26)));
        WriteText(written.back());
    }
    std::vector<std::vector<uint8_t>> blocks;
    for (int k = 0; k < 3; k++) {
        blocks.push_back(TakeBlock());
    }
    blocks.push_back(TakeBlock(true));

    std::vector<DecodedRecord> all;
    for (size_t k = 0; k < blocks.size(); k++) {
        SCOPED_TRACE("block " + std::to_string(k + 1));
        const std::vector<uint8_t>& block = blocks[k];
        TraceBlockHeader header = BlockHeaderOf(block);
        std::vector<DecodedRecord> records = DecodeBlock(block);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(header.magic, TRACE_BLOCK_MAGIC);
        EXPECT_EQ(header.version, TRACE_BLOCK_VERSION);
        EXPECT_EQ(header.blockNumber, k + 1);
        EXPECT_EQ(header.firstSequence, records[0].header.sequence);
        EXPECT_EQ(header.lostMark, 0u);
        EXPECT_EQ(header.recordsLost, 0u);
        EXPECT_NE(header.sealTime, 0u);
        EXPECT_TRUE(IsTraceBlockChecksumValid(block.data(), block.size()));
        EXPECT_EQ(header.flags, k < 3 ? 0 : TRACE_BLOCK_FLAG_INTERRUPTED);
        all.insert(all.end(), records.begin(), records.end());
        if (k < 3) {
            // Complete because the next record did not fit.
            size_t next = TRACE_RECORD_HEADER_SIZE + written[all.size()].size();
            EXPECT_GT(block.size() + next, TRACE_BLOCK_MAX_SIZE);
        }
    }
    ASSERT_EQ(all.size(), written.size());
    EXPECT_TRUE(AreSequencesConsecutive(all));
    for (size_t i = 0; i < all.size(); i++) {
        ASSERT_EQ(all[i].payload, written[i]) << i;
    }

    // The checksum covers every byte but its own field.
    std::vector<uint8_t> damaged = blocks[0];
    damaged[damaged.size() / 2] ^= 0x01;
    EXPECT_FALSE(IsTraceBlockChecksumValid(damaged.data(), damaged.size()));
    damaged = blocks[0];
    damaged[offsetof(TraceBlockHeader, checksum)] ^= 0x80;
    EXPECT_FALSE(IsTraceBlockChecksumValid(damaged.data(), damaged.size()));

    FacilityStatus status = Status();
    EXPECT_EQ(status.blocksDelivered, 4u);
    EXPECT_EQ(status.recordsDelivered, written.size());
    EXPECT_EQ(status.recordsInBlocks, 0u);
}

TEST_F(BlockDelivery, AStopDeliversTheBlockInProgressAlsoWithoutRecords)
{
    DefineRing(4, 60000);
    Register();
    alarm(HANG_GUARD_SECONDS);
    std::vector<uint8_t> empty = TakeBlock(true);
    ASSERT_EQ(empty.size(), TRACE_BLOCK_HEADER_SIZE);
    TraceBlockHeader header = BlockHeaderOf(empty);
    EXPECT_EQ(header.recordCount, 0u);
    EXPECT_EQ(header.flags, TRACE_BLOCK_FLAG_INTERRUPTED);
    EXPECT_EQ(header.blockNumber, 1u);
    EXPECT_EQ(header.firstSequence, 0u);
    EXPECT_TRUE(IsTraceBlockChecksumValid(empty.data(), empty.size()));

    WriteText("gathered");
    std::vector<DecodedRecord> records = DecodeBlock(TakeBlock(true));
    alarm(0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].payload, "gathered");
}

TEST_F(BlockDelivery, OnAQuietSystemTheFlushPeriodCompletesTheBlock)
{
    DefineRing(4, 20);
    Register();
    WriteText("alone");
    alarm(HANG_GUARD_SECONDS);
    std::vector<uint8_t> block = TakeBlock();
    alarm(0);
    std::vector<DecodedRecord> records = DecodeBlock(block);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].payload, "alone");
    EXPECT_EQ(BlockHeaderOf(block).flags, TRACE_BLOCK_FLAG_FLUSHED);
}

// A child that registers, says so, waits for one block and writes it to `output`. Its exit
// status is 0 when the facility delivered one, 100 + the result otherwise.
int ReadOneBlock(const HeldChildLink& link, int output)
{
    SynchronousReader childReader{};
    if (RegisterSynchronousReader(childReader) != FACILITY_OK || !TellReady(link)) {
        return 99;
    }
    alarm(HANG_GUARD_SECONDS);
    std::vector<uint8_t> block(TRACE_BLOCK_MAX_SIZE);
    FacilityResult result = TakeTraceBlock(childReader, block.data(), block.size(), -1, false);
    if (result != FACILITY_OK) {
        return 100 + result;
    }
    size_t length = BlockHeaderOf(block).lastOffset + 1u;
    return write(output, block.data(), length) == static_cast<ssize_t>(length) ? 0 : 98;
}

// Starts ReadOneBlock in `reader`, the block to come through *output; its pid once it is
// registered, or -1.
pid_t StartBlockReader(HeldChild& reader, int* output)
{
    int blocks[2];
    if (pipe2(blocks, O_CLOEXEC) != 0) {
        return -1;
    }
    bool registered = StartHeldChild(reader, [&blocks](const HeldChildLink& link) {
        close(blocks[0]);
        return ReadOneBlock(link, blocks[1]);
    });
    close(blocks[1]);
    *output = blocks[0];
    return registered ? reader.pid : -1;
}

// Everything a pipe gives until its writer closes it.
std::vector<uint8_t> ReadToEnd(int fd)
{
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
}

TEST_F(BlockDelivery, AWaitingReaderIsWokenByTheWritersOfOtherProcesses)
{
    const struct {
        const char* name;
        uint32_t flushPeriodMs;
        bool fillABlock;  // the writer completes a block, else it writes one record
        uint16_t flags;
    } cases[] = {
        {"the first record starts the flush period", 50, false, TRACE_BLOCK_FLAG_FLUSHED},
        {"a block completed by a writer", 60000, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DefineRing(4, c.flushPeriodMs);
        HeldChild blockReader;
        int output = -1;
        pid_t child = StartBlockReader(blockReader, &output);
        ASSERT_GT(child, 0);
        ASSERT_TRUE(AwaitWaitingReader(trace));
        // As many records as a block holds, and one more that does not fit.
        const std::string text(100, 'f');
        uint64_t written = c.fillABlock ? (TRACE_BLOCK_MAX_SIZE - TRACE_BLOCK_HEADER_SIZE) /
                                              (TRACE_RECORD_HEADER_SIZE + text.size())
                                        : 1;
        for (uint64_t i = 0; i < written + (c.fillABlock ? 1 : 0); i++) {
            WriteText(text);
        }
        std::vector<uint8_t> block = ReadToEnd(output);
        close(output);
        EXPECT_EQ(WaitHeldChild(blockReader), 0);
        TraceBlockHeader header = BlockHeaderOf(block);
        EXPECT_EQ(header.recordCount, written);
        EXPECT_EQ(DecodeBlock(block).size(), written);
        EXPECT_EQ(header.flags, c.flags);
        DetachTraceBuffer(trace);
        ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    }
}

TEST_F(BlockDelivery, RemovingTheBufferEndsAWaitWithNotDefined)
{
    DefineRing(4, 60000);
    HeldChild blockReader;
    int output = -1;
    pid_t child = StartBlockReader(blockReader, &output);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(AwaitWaitingReader(trace));
    DetachTraceBuffer(trace);
    ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    EXPECT_EQ(WaitHeldChild(blockReader), 100 + FACILITY_NOT_DEFINED);
    close(output);
}

TEST_F(BlockDelivery, ABlockLongerThanTheDestinationIsRefusedAndKept)
{
    DefineRing(4, 60000);
    Register();
    uint64_t written = FillBlocks(trace, 1, "filler");
    std::vector<uint8_t> small(1000, 0xA5);
    EXPECT_EQ(TakeTraceBlock(reader, small.data(), small.size(), -1, false), FACILITY_NO_ROOM);
    EXPECT_EQ(small, std::vector<uint8_t>(1000, 0xA5));
    std::vector<uint8_t> block = TakeBlock();
    EXPECT_EQ(BlockHeaderOf(block).blockNumber, 1u);
    EXPECT_EQ(DecodeBlock(block).size(), written - 1);
}

} // namespace
