// The asynchronous copy: empty buffers, records in exactly one copy, what the reset leaves,
// the destination's size and the checksum.
#include "tests/tracefacility/buffertest.h"

#include "tracefacility/clock.h"
#include "tracefacility/internal/layout.h"

#include <sched.h>

namespace {

using FacilityCopy = SystemTraceBufferTest;

// Takes two copies of a buffer nobody has written to, at the smallest size, one in between and the
// largest. The second copy shows that resetting an already empty area leaves it empty and that
// just the copy number moves on.
TEST_F(FacilityCopy, AnEmptyBufferCopiesAsEmptyAtEverySize)
{
    for (uint32_t stdaSize : {FACILITY_MIN_STDA_SIZE, 30001u, STDA_MAX_SIZE}) {
        Define(stdaSize);
        for (uint32_t copyNumber = 1; copyNumber <= 2; copyNumber++) {
            // The clock is read on both sides of the copy, so the copy time can be held between
            // two bounds without knowing its exact value.
            uint64_t before = RealTimeNanoseconds();
            std::vector<uint8_t> copy = Copy();
            uint64_t after = RealTimeNanoseconds();
            StdaHeader header = HeaderOf(copy);
            EXPECT_EQ(header.magic, STDA_MAGIC);
            EXPECT_EQ(header.version, STDA_VERSION);
            EXPECT_EQ(header.headerSize, 64u);
            EXPECT_EQ(header.start, 64u);
            EXPECT_EQ(header.end, stdaSize - 1);
            // An empty area is not blank: it begins with a mark of five zero bytes at 64 ... 68,
            // so the first record would go to 69. Next-write and oldest record both at 69 mean
            // that there are no records.
            EXPECT_EQ(header.nextWrite, header.start + 5);
            EXPECT_EQ(std::vector<uint8_t>(copy.begin() + 64, copy.begin() + 69),
                      std::vector<uint8_t>(5, 0));
            EXPECT_EQ(header.oldestRecord, header.start + 5);
            EXPECT_EQ(header.wrapEnd, 0u);
            EXPECT_EQ(header.flags, 0u);
            EXPECT_EQ(header.overwritten, 0u);
            EXPECT_EQ(header.copyNumber, copyNumber);
            EXPECT_EQ(header.firstSequence, 0u);
            EXPECT_EQ(header.nextSequence, 0u);
            EXPECT_GE(header.copyTime, before);
            EXPECT_LE(header.copyTime, after);
            EXPECT_TRUE(IsStdaChecksumValid(copy.data(), copy.size()));
            EXPECT_TRUE(DecodeStda(copy).empty());
        }
        // The fixture cleans up once, after the whole test, so the loop has to detach and remove
        // the buffer itself before the next size can be defined.
        DetachTraceBuffer(trace);
        ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    }
}

// Follows five records through three copies: the first takes sequences 0 ... 2, the second 3 and
// 4, and the third finds nothing. The empty text checks that a record may consist of its header
// alone.
TEST_F(FacilityCopy, RecordsAreInTheCopyAndTheNextCopyHoldsOnlyNewerOnes)
{
    Define();
    uint64_t before = RealTimeNanoseconds();
    WriteText("zero", 1, 10);
    WriteText("one", 2, 20);
    WriteText("", 3, 30);
    uint64_t after = RealTimeNanoseconds();
    std::vector<uint8_t> first = Copy();
    std::vector<DecodedRecord> records = DecodeStda(first);
    ASSERT_EQ(records.size(), 3u);
    const char* texts[] = {"zero", "one", ""};
    // Configured rather than online processors: with some of them offline, a valid cpu number can
    // be as high as the online count or higher.
    long processors = sysconf(_SC_NPROCESSORS_CONF);
    for (uint16_t i = 0; i < 3; i++) {
        const TraceRecordHeader& header = records[i].header;
        EXPECT_EQ(header.sequence, i);
        EXPECT_EQ(header.kind, RECORD_KIND_USER);
        EXPECT_EQ(header.flags, 0u);
        EXPECT_EQ(header.reserved, 0u);
        EXPECT_EQ(header.major, i + 1);
        EXPECT_EQ(header.minor, (i + 1) * 10);
        EXPECT_EQ(header.pid, static_cast<uint32_t>(getpid()));
        EXPECT_EQ(header.tid, static_cast<uint32_t>(gettid()));
        EXPECT_LT(header.cpu, processors);
        EXPECT_GE(header.timestamp, before);
        EXPECT_LE(header.timestamp, after);
        EXPECT_EQ(records[i].payload, texts[i]);
    }
    EXPECT_EQ(records[0].offset, 69u);
    EXPECT_LE(records[0].header.timestamp, records[1].header.timestamp);
    StdaHeader header = HeaderOf(first);
    EXPECT_EQ(header.firstSequence, 0u);
    // The next sequence is one past the last record held, so records 0 ... 2 give 3, and the
    // second copy has to begin with exactly that number.
    EXPECT_EQ(header.nextSequence, 3u);

    WriteText("three");
    WriteText("four");
    std::vector<uint8_t> second = Copy();
    records = DecodeStda(second);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].header.sequence, 3u);
    EXPECT_EQ(records[0].payload, "three");
    EXPECT_EQ(records[1].header.sequence, 4u);
    header = HeaderOf(second);
    EXPECT_EQ(header.firstSequence, 3u);
    EXPECT_EQ(header.nextSequence, 5u);
    EXPECT_EQ(header.copyNumber, 2u);

    // An empty copy still counts as a copy, hence 3 copies below, while the records copied stay at
    // 3 + 2 = 5.
    EXPECT_TRUE(DecodeStda(Copy()).empty());
    FacilityStatus status = Status();
    EXPECT_EQ(status.recordsWritten, 5u);
    EXPECT_EQ(status.recordsCopied, 5u);
    EXPECT_EQ(status.copies, 3u);
    EXPECT_EQ(status.recordsOverwritten, 0u);
}

// The shared STDA as it is now.
std::vector<uint8_t> SharedStda(const FacilityAttachment& attachment)
{
    // Returned by value, so a snapshot keeps its bytes when the facility later changes the shared
    // memory. No lock is taken here; the caller must see to it that nobody writes meanwhile.
    const uint8_t* stda = TraceBufferStda(attachment);
    return std::vector<uint8_t>(stda, stda + TraceBufferStdaSize(attachment));
}

// Compares snapshots of the shared STDA from before and after a copy. The second round starts in
// the area that the first round's copy has reset, without a new definition.
TEST_F(FacilityCopy, TheResetChangesOnlyTheOffsetsCountersAndTheMarkAtStart)
{
    Define(FACILITY_MIN_STDA_SIZE);
    // Once with records behind the mark, once after a wrap has covered the mark too.
    for (int records : {20, 1000}) {
        std::string text(100, 'x');
        // In the second round the payloads alone come to 1000 * 100 = 100000 bytes, more than even
        // the largest STDA holds, so the area is sure to wrap.
        for (int i = 0; i < records; i++) {
            WriteText(text);
        }
        std::vector<uint8_t> before = SharedStda(trace);
        std::vector<uint8_t> copy = Copy();
        std::vector<uint8_t> after = SharedStda(trace);
        ASSERT_EQ(copy.size(), before.size());
        // The area of the copy, mark included, must be what was there before the reset. After a
        // wrap, bytes 64 ... 68 belong to records, and a copy made after the reset would show
        // zeros there instead.
        EXPECT_TRUE(std::equal(copy.begin() + 64, copy.end(), before.begin() + 64));
        EXPECT_TRUE(std::equal(before.begin() + 69, before.end(), after.begin() + 69))
            << "the area behind the mark must keep its bytes";
        EXPECT_EQ(std::vector<uint8_t>(after.begin() + 64, after.begin() + 69),
                  std::vector<uint8_t>(5, 0));
        StdaHeader was = HeaderOf(before);
        StdaHeader is = HeaderOf(after);
        EXPECT_EQ(is.magic, was.magic);
        EXPECT_EQ(is.headerSize, was.headerSize);
        EXPECT_EQ(is.start, was.start);
        EXPECT_EQ(is.end, was.end);
        EXPECT_EQ(is.nextWrite, 69u);
        EXPECT_EQ(is.oldestRecord, 69u);
        EXPECT_EQ(is.wrapEnd, 0u);
        EXPECT_EQ(is.flags, 0u);
        EXPECT_EQ(is.overwritten, 0u);
        // The reset area takes up the numbering where the copy ended, so successive copies join
        // without a gap.
        EXPECT_EQ(is.firstSequence, HeaderOf(copy).nextSequence);
    }
}

TEST_F(FacilityCopy, ADestinationSmallerThanTheStdaGetsNoRoomAndLosesNothing)
{
    Define(20000);
    WriteText("kept");
    std::vector<uint8_t> small(20000, 0xA5);
    // One byte too few. The refusal has to come before the first byte is written, which the 0xA5
    // filling shows, and before the reset, or the record would be gone from the later copy.
    EXPECT_EQ(CopyTraceArea(trace, small.data(), small.size() - 1), FACILITY_NO_ROOM);
    EXPECT_EQ(small, std::vector<uint8_t>(20000, 0xA5));
    EXPECT_EQ(CopyTraceArea(trace, nullptr, 20000), FACILITY_BAD_ARGUMENT);
    // Exactly the STDA's size is enough, and the record is still there.
    ASSERT_EQ(CopyTraceArea(trace, small.data(), small.size()), FACILITY_OK);
    std::vector<DecodedRecord> records = DecodeStda(small);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].payload, "kept");
}

TEST_F(FacilityCopy, TheChecksumCoversTheCopyAndAnyFlippedByteBreaksIt)
{
    Define(FACILITY_MIN_STDA_SIZE);
    for (int i = 0; i < 10; i++) {
        WriteText("event " + std::to_string(i));
    }
    // A destination larger than the STDA: the bytes behind end are not the copy's.
    std::vector<uint8_t> copy(STDA_MAX_SIZE, 0x5A);
    ASSERT_EQ(CopyTraceArea(trace, copy.data(), copy.size()), FACILITY_OK);
    EXPECT_TRUE(IsStdaChecksumValid(copy.data(), copy.size()));

    // Worked out here from its definition: bytes 0 ... end with the field as zero.
    StdaHeader header = HeaderOf(copy);
    // The end is the offset of the last byte, not a size, so the range needs one more.
    std::vector<uint8_t> zeroed(copy.begin(), copy.begin() + header.end + 1);
    // The checksum field takes up bytes 24 ... 27. It cannot cover its own value, so it counts as
    // zero in the calculation.
    memset(zeroed.data() + 24, 0, 4);
    EXPECT_EQ(header.checksum, Crc32c(0, zeroed.data(), zeroed.size()));

    // Offsets at the edges where a wrong range would show: the first byte, both ends of the
    // checksum field, the last byte of the header, the mark, the first record and the last byte
    // covered. A flip inside the checksum field fails too, as the stored value then no longer
    // matches.
    const size_t flipped[] = {0, 8, 10, 12, 24, 27, 63, 64, 69, 8000, header.end};
    for (size_t offset : flipped) {
        std::vector<uint8_t> damaged = copy;
        damaged[offset] ^= 0x01;
        EXPECT_FALSE(IsStdaChecksumValid(damaged.data(), damaged.size())) << offset;
    }
    std::vector<uint8_t> behind = copy;
    // This byte exists because the destination has the largest STDA size while the STDA copied has
    // the smallest.
    behind[header.end + 1u] ^= 0xFF;
    EXPECT_TRUE(IsStdaChecksumValid(behind.data(), behind.size()));
    // An end that points behind the bytes given is never followed.
    EXPECT_FALSE(IsStdaChecksumValid(copy.data(), header.end));
}

} // namespace
