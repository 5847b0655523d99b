// Several writer processes against repeated copies: every record written is either in exactly
// one copy or counted as overwritten, and each writer's records keep their order.
#include "tests/tracefacility/buffertest.h"

#include <map>
#include <set>

namespace {

constexpr int WRITERS = 4;
constexpr uint32_t RECORDS_PER_WRITER = 20000;

using FacilityWriters = SystemTraceBufferTest;

TEST_F(FacilityWriters, EveryRecordIsInOneCopyOrCountedAsOverwritten)
{
    Define(FACILITY_MIN_STDA_SIZE);
    ChildProcesses writers;
    int start = StartWriters(writers, WRITERS, RECORDS_PER_WRITER, 200);
    ASSERT_GE(start, 0);
    close(start); // all writers start now

    std::set<uint64_t> sequences;
    std::map<uint32_t, int64_t> lastCounter; // per writer, its newest record found so far
    uint64_t overwritten = 0;
    uint64_t found = 0;
    int copies = 0;
    int wrappedCopies = 0;
    int failedWriters = 0;
    uint64_t expectedFirst = 0;
    // Copies as fast as it can on odd passes, and only once the area has wrapped on even ones,
    // so that copies of both kinds are checked. One more copy after the last writer ended.
    for (bool last = false; !last;) {
        last = writers.running.empty();
        if (!last && copies % 2 == 1 && (Status().flags & STDA_FLAG_WRAPPED) == 0) {
            failedWriters += ReapChildren(writers, false);
            continue;
        }
        std::vector<uint8_t> copy = Copy();
        ASSERT_FALSE(copy.empty());
        copies++;
        ASSERT_TRUE(IsStdaChecksumValid(copy.data(), copy.size()));
        StdaHeader header = HeaderOf(copy);
        ASSERT_EQ(header.firstSequence, expectedFirst) << "copies must follow on without a gap";
        expectedFirst = header.nextSequence;
        std::vector<DecodedRecord> records = DecodeStda(copy);
        ASSERT_TRUE(AreSequencesConsecutive(records));
        ASSERT_EQ(records.size() + header.overwritten, header.nextSequence - header.firstSequence);
        if (!records.empty()) {
            ASSERT_EQ(records.back().header.sequence, header.nextSequence - 1);
        }
        wrappedCopies += (header.flags & STDA_FLAG_WRAPPED) != 0 ? 1 : 0;
        overwritten += header.overwritten;
        found += records.size();
        for (const DecodedRecord& record : records) {
            ASSERT_TRUE(sequences.insert(record.header.sequence).second)
                << "sequence " << record.header.sequence << " in two copies";
            WriterPayload identity;
            ASSERT_GE(record.payload.size(), sizeof identity);
            memcpy(&identity, record.payload.data(), sizeof identity);
            ASSERT_LT(identity.writer, static_cast<uint32_t>(WRITERS));
            auto previous = lastCounter.find(identity.writer);
            if (previous != lastCounter.end()) {
                ASSERT_GT(static_cast<int64_t>(identity.counter), previous->second)
                    << "writer " << identity.writer << "'s records out of order";
            }
            lastCounter[identity.writer] = identity.counter;
        }
        failedWriters += ReapChildren(writers, false);
    }
    EXPECT_EQ(failedWriters, 0);
    const uint64_t written = uint64_t{WRITERS} * RECORDS_PER_WRITER;
    EXPECT_EQ(found + overwritten, written);
    EXPECT_EQ(expectedFirst, written);
    FacilityStatus status = Status();
    EXPECT_EQ(status.recordsWritten, written);
    EXPECT_EQ(status.recordsCopied, found);
    EXPECT_EQ(status.recordsOverwritten, overwritten);
    EXPECT_EQ(status.repairs, 0u);
    EXPECT_GT(wrappedCopies, 0);
}

} // namespace
