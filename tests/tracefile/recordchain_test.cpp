// The record chain: the one check by which the facility, its writers and kelfmt step from record
// to record over bytes they do not trust.
#include "tracefile/record.h"
#include "tracefile/recordchain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Appends a record of `size` bytes (its size field says `size` unless `claimed` is given) with
// the sequence number `sequence`.
void AppendRecord(std::vector<uint8_t>& bytes, uint16_t size, uint64_t sequence, int claimed = -1)
{
    // Zeroing the header first keeps the fields not set here from holding leftover stack bytes.
    TraceRecordHeader header{};
    // Any negative claimed means "say the true size", so 0 remains usable as a claimed size.
    header.size = claimed < 0 ? size : static_cast<uint16_t>(claimed);
    header.kind = RECORD_KIND_USER;
    header.sequence = sequence;
    size_t at = bytes.size();
    // The header is copied in whole even when the record is to be shorter than it, so the vector
    // first grows to at least the header's size and is cut back afterwards. With size 20 the full
    // header is written and only its first 20 bytes stay, which gives a part that ends within a
    // header.
    bytes.resize(at + (size > sizeof header ? size : sizeof header), 0x5A);
    memcpy(bytes.data() + at, &header, sizeof header);
    bytes.resize(at + size);
}

TEST(RecordChain, ARecordFitsFrom36To8192BytesWithinWhatIsLeft)
{
    // sizeSeen is what FitRecord must leave in its output: the size field as read, even when it is
    // bad, or 0 when too few bytes are left to hold a header.
    struct Case {
        const char* what;
        int sizeField;
        size_t left;
        RecordFit fit;
        uint16_t sizeSeen;
    };
    // The limits are tested on both sides: 36 fits and 35 does not, 8192 fits and 8193 does not.
    // With 35 bytes left, a size of 36 would also run past the end, but the cut header is what
    // must be reported.
    const Case cases[] = {
        {"the smallest record, filling what is left", 36, 36, RECORD_FITS, 36},
        {"the largest record, filling what is left", 8192, 8192, RECORD_FITS, 8192},
        {"a record with room behind it", 100, 8000, RECORD_FITS, 100},
        {"fewer bytes left than a header", 36, 35, RECORD_HEADER_CUT, 0},
        {"nothing left", 36, 0, RECORD_HEADER_CUT, 0},
        {"a size of 0", 0, 100, RECORD_SIZE_BAD, 0},
        {"a size one below the header", 35, 100, RECORD_SIZE_BAD, 35},
        {"a size one above the largest", 8193, 9000, RECORD_SIZE_BAD, 8193},
        {"a size one beyond what is left", 101, 100, RECORD_RUNS_PAST, 101},
    };
    for (const Case& c : cases) {
        // The buffer is as large as the largest left in the table, so only the number passed as
        // left limits the record, not the memory behind it.
        std::vector<uint8_t> bytes(9000, 0);
        uint16_t sizeField = static_cast<uint16_t>(c.sizeField);
        memcpy(bytes.data(), &sizeField, sizeof sizeField);
        // No case expects 0xEEEE, so the check of sizeSeen fails if FitRecord returns without
        // setting the size, also where 0 is expected.
        uint16_t size = 0xEEEE;
        EXPECT_EQ(FitRecord(bytes.data(), c.left, &size), c.fit) << c.what;
        EXPECT_EQ(size, c.sizeSeen) << c.what;
    }
}

TEST(RecordChain, AWalkCountsTheRecordsOfPartsThatEndExactlyAtTheirEnds)
{
    // The records take 40, 36 and 8192 bytes, so the first part is 0 to 76 and the second 76 to
    // 8268.
    std::vector<uint8_t> bytes;
    AppendRecord(bytes, 40, 7);
    AppendRecord(bytes, 36, 8);
    uint32_t firstEnd = static_cast<uint32_t>(bytes.size());
    AppendRecord(bytes, 8192, 9);
    RecordChain chain{};
    ASSERT_TRUE(WalkRecordChain(bytes.data(), 0, firstEnd, chain));
    // The same chain goes into both walks: the count adds up to 3, firstSequence stays 7 from the
    // first part, and 9 following 8 across the border must not show as a gap.
    ASSERT_TRUE(WalkRecordChain(bytes.data(), firstEnd, static_cast<uint32_t>(bytes.size()),
                                chain));
    EXPECT_EQ(chain.records, 3u);
    EXPECT_EQ(chain.firstSequence, 7u);
    EXPECT_EQ(chain.lastSequence, 9u);
    EXPECT_FALSE(chain.sequenceGap);
    EXPECT_FALSE(chain.sequenceFall);
    // RECORD_FITS in fault stands for a chain that has not been broken.
    EXPECT_EQ(chain.fault, RECORD_FITS);

    // An empty part adds nothing.
    ASSERT_TRUE(WalkRecordChain(bytes.data(), firstEnd, firstEnd, chain));
    EXPECT_EQ(chain.records, 3u);
}

TEST(RecordChain, AWalkStopsAtTheFirstRecordThatDoesNotFitAndSaysWhereAndHow)
{
    struct Case {
        const char* what;
        uint16_t lastSize;  // bytes the last record takes in the part
        int lastClaimed;    // what its size field says
        RecordFit fault;
        uint16_t faultSize;
    };
    // 9000 is above the largest record and also past the 60 bytes left; the bad size must win over
    // running past. A size of 61 is possible in itself and only one byte too long for the part.
    const Case cases[] = {
        {"the part ends within a header", 20, -1, RECORD_HEADER_CUT, 0},
        {"a size below the header", 60, 20, RECORD_SIZE_BAD, 20},
        {"a size above the largest record", 60, 9000, RECORD_SIZE_BAD, 9000},
        {"a size past the end of the part", 60, 61, RECORD_RUNS_PAST, 61},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes;
        AppendRecord(bytes, 50, 1);
        AppendRecord(bytes, 50, 2);
        // Two records of 50 bytes come first, so the break is expected at offset 100, the start of
        // the bad record and not the end of the part.
        uint32_t brokenAt = static_cast<uint32_t>(bytes.size());
        AppendRecord(bytes, c.lastSize, 3, c.lastClaimed);
        RecordChain chain{};
        EXPECT_FALSE(WalkRecordChain(bytes.data(), 0, static_cast<uint32_t>(bytes.size()), chain))
            << c.what;
        // The records ahead of the break stay counted; the broken one is not.
        EXPECT_EQ(chain.records, 2u) << c.what;
        EXPECT_EQ(chain.brokenAt, brokenAt) << c.what;
        EXPECT_EQ(chain.fault, c.fault) << c.what;
        EXPECT_EQ(chain.faultSize, c.faultSize) << c.what;
    }
}

TEST(RecordChain, AWalkTellsNumbersThatSkipFromNumbersThatFall)
{
    struct Case {
        const char* what;
        uint64_t sequences[3];
        bool gap;
        bool fall;
    };
    // Each number that is not the previous one plus 1 is a gap, and one that is not above the
    // previous is a fall as well. So 5 after 5 sets both, while 6 after 4 sets only the gap.
    const Case cases[] = {
        {"counting up by one", {4, 5, 6}, false, false},
        {"skipping numbers", {4, 6, 9}, true, false},
        {"a number repeated", {4, 5, 5}, true, true},
        {"a number falling back", {4, 6, 5}, true, true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes;
        for (uint64_t sequence : c.sequences) {
            AppendRecord(bytes, 36, sequence);
        }
        RecordChain chain{};
        // Numbers out of order do not break the chain: the walk still succeeds, and the caller has
        // to look at the two flags.
        ASSERT_TRUE(WalkRecordChain(bytes.data(), 0, static_cast<uint32_t>(bytes.size()), chain))
            << c.what;
        EXPECT_EQ(chain.sequenceGap, c.gap) << c.what;
        EXPECT_EQ(chain.sequenceFall, c.fall) << c.what;
        EXPECT_EQ(chain.firstSequence, c.sequences[0]) << c.what;
        // lastSequence is the number of the last record, not the highest: 5 for 4, 6, 5.
        EXPECT_EQ(chain.lastSequence, c.sequences[2]) << c.what;
    }
}

} // namespace
