// The writer API and the limits of a record.
#include "tests/tracefacility/buffertest.h"

#include "tracefacility/writer.h"

#include <thread>

namespace {

using FacilityWriter = SystemTraceBufferTest;

TEST_F(FacilityWriter, UserEventsAndLossRecordsCarryTheirCodesPayloadAndWriter)
{
    Define();
    // The zeroed attachment is separate from the fixture's `trace`, so the first write has to find
    // and attach the defined buffer by itself.
    FacilityAttachment program{}; // as a program starts: never attached
    ASSERT_EQ(WriteUserEvent(program, 0x1234, 0xBEEF, "cache flushed", 13), FACILITY_OK);
    ASSERT_EQ(WriteLossRecord(program, 9, 1, 0x0102030405060708ull), FACILITY_OK);
    uint32_t otherThread = 0;
    // `otherThread` is captured by reference and is plain data, so it may be read only after the
    // join below.
    std::thread writer([&program, &otherThread] {
        otherThread = static_cast<uint32_t>(gettid());
        EXPECT_EQ(WriteUserEvent(program, 0, 0, "from a thread", 13), FACILITY_OK);
    });
    writer.join();
    DetachTraceBuffer(program);

    std::vector<DecodedRecord> records = DecodeStda(Copy());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].header.kind, RECORD_KIND_USER);
    EXPECT_EQ(records[0].header.size, TRACE_RECORD_HEADER_SIZE + 13);
    EXPECT_EQ(records[0].header.major, 0x1234u);
    EXPECT_EQ(records[0].header.minor, 0xBEEFu);
    EXPECT_EQ(records[0].payload, "cache flushed");
    EXPECT_EQ(records[1].header.kind, RECORD_KIND_LOSS);
    EXPECT_EQ(records[1].header.major, 9u);
    // The 64-bit count 0x0102030405060708 is stored least significant byte first, so 08 leads. The
    // explicit length 8 makes the string exactly the size of the count.
    EXPECT_EQ(records[1].payload, std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    EXPECT_EQ(records[2].header.tid, otherThread);
    EXPECT_NE(records[2].header.tid, records[0].header.tid);
    EXPECT_EQ(records[2].header.pid, records[0].header.pid);
}

TEST_F(FacilityWriter, PayloadsUpToTheLargestAreTakenAndLargerOnesRefused)
{
    Define(FACILITY_MIN_STDA_SIZE);
    std::string largest(TRACE_RECORD_MAX_PAYLOAD, 'L');
    EXPECT_EQ(WriteUserEvent(trace, 0, 0, largest.data(), largest.size()), FACILITY_OK);
    // One byte over the limit is still readable memory, since a std::string keeps a terminating
    // null after its last character.
    EXPECT_EQ(WriteUserEvent(trace, 0, 0, largest.data(), largest.size() + 1),
              FACILITY_BAD_ARGUMENT);
    // A null payload is refused only when its size claims bytes; with size 0 it gives a record
    // that is just a header.
    EXPECT_EQ(WriteTraceRecord(trace, RECORD_KIND_USER, 0, 0, nullptr, 1), FACILITY_BAD_ARGUMENT);
    EXPECT_EQ(WriteTraceRecord(trace, RECORD_KIND_USER, 0, 0, nullptr, 0), FACILITY_OK);

    std::vector<DecodedRecord> records = DecodeStda(Copy());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].header.size, TRACE_RECORD_MAX_SIZE);
    EXPECT_EQ(records[0].payload, largest);
    EXPECT_EQ(records[1].header.size, TRACE_RECORD_HEADER_SIZE);
    // Four calls were made: the first took number 0, the two refused took none, so the fourth has
    // 1.
    EXPECT_EQ(records[1].header.sequence, 1u) << "a refused record takes no number";
    EXPECT_EQ(Status().recordsWritten, 2u);
}

} // namespace
