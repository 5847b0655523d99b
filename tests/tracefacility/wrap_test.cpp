// Wrapping: the mark at start, the records overwritten, and oldest-first decoding after every
// write, through several wraps between copies, for records of many sizes.
#include "tests/tracefacility/buffertest.h"

#include "tracefile/generated.h"
#include "tracefacility/internal/layout.h"

namespace {

// Records whose payload sizes run from minimum to maximum, for an STDA of stdaSize bytes.
struct WrapCase {
    const char* name;
    uint32_t stdaSize;
    uint32_t minimumPayload;
    uint32_t maximumPayload;
    bool olderRecordsStay; // a wrap can leave records from before it (not when one fills half)
};

// Payload size of write number i: spread over the range by a fixed scramble of i.
uint32_t PayloadSizeOf(const WrapCase& c, uint64_t i)
{
    uint64_t scrambled = (i * 2654435761u) ^ (i >> 3);
    return c.minimumPayload +
           static_cast<uint32_t>(scrambled % (c.maximumPayload - c.minimumPayload + 1));
}

// Checks the shared area right after write number `newest`; returns the records in it.
std::vector<DecodedRecord> CheckArea(const FacilityAttachment& trace, const WrapCase& c,
                                     uint64_t newest)
{
    const uint8_t* stda = TraceBufferStda(trace);
    std::vector<DecodedRecord> records = DecodeStda(stda, TraceBufferStdaSize(trace));
    StdaHeader header;
    memcpy(&header, stda, sizeof header);
    EXPECT_FALSE(records.empty());
    if (records.empty()) {
        return records;
    }
    EXPECT_TRUE(AreSequencesConsecutive(records));
    EXPECT_EQ(records.back().header.sequence, newest);
    EXPECT_EQ(records.size() + header.overwritten, newest + 1 - header.firstSequence);
    size_t kept = 0;
    for (const DecodedRecord& record : records) {
        uint64_t counter = 0;
        const uint8_t* payload = reinterpret_cast<const uint8_t*>(record.payload.data());
        EXPECT_TRUE(IsGeneratedPayloadValid(payload, record.payload.size(), &counter));
        if (record.payload.size() >= GENERATED_COUNTER_SIZE) {
            EXPECT_EQ(counter, record.header.sequence) << "the record's bytes were overwritten";
        }
        EXPECT_EQ(record.payload.size(), PayloadSizeOf(c, record.header.sequence));
        kept += record.header.size;
    }
    // Only what the newest records cover is given up: the rest of the area still holds records.
    if ((header.flags & STDA_FLAG_WRAPPED) != 0) {
        size_t areaSize = header.end + 1u - header.start;
        size_t largest = TRACE_RECORD_HEADER_SIZE + c.maximumPayload;
        EXPECT_GE(kept + 3 * largest, areaSize) << "more records dropped than the wrap covered";
    }
    return records;
}

using FacilityWrap = SystemTraceBufferTest;

TEST_F(FacilityWrap, WrapsMarkStartCountTheOverwrittenAndDecodeOldestFirst)
{
    const WrapCase cases[] = {
        {"header only", FACILITY_MIN_STDA_SIZE, 0, 0, true},
        {"one size", FACILITY_MIN_STDA_SIZE, 100, 100, true},
        {"odd sizes", FACILITY_MIN_STDA_SIZE, 9, 300, true},
        {"small to largest", STDA_MAX_SIZE, 0, TRACE_RECORD_MAX_PAYLOAD, true},
        {"largest in the smallest area", FACILITY_MIN_STDA_SIZE, TRACE_RECORD_MAX_PAYLOAD,
         TRACE_RECORD_MAX_PAYLOAD, false},
    };
    for (const WrapCase& c : cases) {
        SCOPED_TRACE(c.name);
        Define(c.stdaSize);
        std::vector<uint8_t> payload(c.maximumPayload);
        size_t areaSize = c.stdaSize - STDA_HEADER_SIZE;
        size_t bytesWritten = 0;
        bool sawOlderPart = !c.olderRecordsStay;
        bool sawOlderPartGone = false;
        uint64_t i = 0;
        // Five laps and more, without a copy between them.
        for (; bytesWritten < 5 * areaSize || !sawOlderPart || !sawOlderPartGone; i++) {
            uint32_t size = PayloadSizeOf(c, i);
            FillGeneratedPayload(i, payload.data(), size);
            ASSERT_EQ(WriteTraceRecord(trace, RECORD_KIND_GENERATED, 0, 0, payload.data(), size),
                      FACILITY_OK);
            bytesWritten += TRACE_RECORD_HEADER_SIZE + size;
            std::vector<DecodedRecord> records = CheckArea(trace, c, i);
            if (HasFailure()) {
                FAIL() << "after write " << i;
            }
            const StdaHeader* header = TraceBufferStdaHeader(trace);
            if ((header->flags & STDA_FLAG_WRAPPED) != 0) {
                sawOlderPart = sawOlderPart || header->wrapEnd != 0;
                sawOlderPartGone = sawOlderPartGone || header->wrapEnd == 0;
                ASSERT_NE(records.front().header.sequence, 0u) << "wrapped but nothing lost";
            }
            ASSERT_LT(i, 100000u) << "the area never reached both wrapped states";
        }

        std::vector<uint8_t> copy = Copy();
        StdaHeader header = HeaderOf(copy);
        EXPECT_TRUE(IsStdaChecksumValid(copy.data(), copy.size()));
        EXPECT_NE(header.flags & STDA_FLAG_WRAPPED, 0u);
        EXPECT_NE(std::vector<uint8_t>(copy.begin() + 64, copy.begin() + 69),
                  std::vector<uint8_t>(5, 0))
            << "the spooler sees a wrap by the 5 bytes at start";
        std::vector<DecodedRecord> records = DecodeStda(copy);
        ASSERT_FALSE(records.empty());
        EXPECT_TRUE(AreSequencesConsecutive(records));
        EXPECT_EQ(records.back().header.sequence, i - 1);
        EXPECT_EQ(header.nextSequence, i);
        EXPECT_EQ(records.size() + header.overwritten, header.nextSequence - header.firstSequence);
        FacilityStatus status = Status();
        EXPECT_EQ(status.recordsOverwritten, header.overwritten);
        EXPECT_EQ(status.recordsCopied, records.size());
        EXPECT_EQ(status.recordsWritten, i);
        EXPECT_EQ(status.repairs, 0u);

        // The next copy starts from nothing.
        std::vector<uint8_t> next = Copy();
        EXPECT_TRUE(DecodeStda(next).empty());
        EXPECT_EQ(HeaderOf(next).overwritten, 0u);
        EXPECT_EQ(HeaderOf(next).firstSequence, i);
        DetachTraceBuffer(trace);
        ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    }
}

} // namespace
