// kelfmt's numbers in its output: decimals of every length, with and without leading zeros,
// at the edges where a number gains a digit, and at the end of a full buffer.
#include "tools/kelfmt/outputsink.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(KelfmtOutputSink, DecimalsOfEveryLengthAreWrittenWhole)
{
    std::vector<uint64_t> values = {0, UINT64_MAX, UINT64_MAX - 1};
    for (uint64_t power = 1; power <= 10000000000000000000ull; power *= 10) {
        values.push_back(power - 1);
        values.push_back(power);
        values.push_back(power + 1);
        values.push_back(power * 3 + 7);
        if (power > UINT64_MAX / 10) {
            break;
        }
    }
    for (uint64_t bit = 0; bit < 64; bit++) {
        values.push_back(1ull << bit);
        values.push_back((1ull << bit) - 1);
    }
    for (uint64_t value : values) {
        SCOPED_TRACE(value);
        std::string kept;
        OutputSink sink;
        InitOutputSink(sink, -1, &kept, "test");
        // Near the buffer's end, so that the number makes room first.
        std::string filler(OUTPUT_BUFFER_SIZE - 7, '.');
        PutBytes(sink, filler.data(), filler.size());
        PutDecimal(sink, value);
        PutChar(sink, ' ');
        PutZeroPadded(sink, value, 20);
        PutChar(sink, ' ');
        PutZeroPadded(sink, value % 1000, 3);
        PutChar(sink, ' ');
        PutSignedDecimal(sink, -static_cast<int64_t>(value % 1000000));
        FlushOutput(sink);
        std::string decimal = std::to_string(value);
        std::string padded = std::string(20 - decimal.size(), '0') + decimal;
        std::string three = std::to_string(1000 + value % 1000).substr(1);
        std::string negative = value % 1000000 == 0 ? "0" : "-" + std::to_string(value % 1000000);
        EXPECT_EQ(kept, filler + decimal + " " + padded + " " + three + " " + negative);
    }
}

TEST(KelfmtOutputSink, DecimalsInARowAreWrittenWholeWhenTheyShareLeadingDigitsOrNot)
{
    // The leading digits of a long number are kept for the next of its length: times in a row
    // share them, and others between them (of other lengths, or with other leading digits)
    // must not leak into them.
    std::vector<uint64_t> values;
    const uint64_t starts[] = {1798162278610725ull,    // microseconds since 1970
                               1798162278610725841ull, // nanoseconds
                               99999999ull, 100000000ull, 123456789ull,
                               UINT64_MAX - 300};
    for (uint64_t start : starts) {
        for (uint64_t step : {1ull, 7ull, 99999999ull, 100000000ull, 100000001ull}) {
            for (uint64_t i = 0; i < 3 && start + i * step >= start; i++) {
                values.push_back(start + i * step);
                values.push_back(start / 1000 + i); // another length between
                values.push_back(42);
            }
        }
    }
    // Same length, other heads, back and forth.
    for (int i = 0; i < 4; i++) {
        values.push_back(1000000000000000ull + static_cast<uint64_t>(i % 2) * 300000000ull);
    }
    std::string kept;
    OutputSink sink;
    InitOutputSink(sink, -1, &kept, "test");
    std::string expected;
    for (uint64_t value : values) {
        PutDecimal(sink, value);
        PutChar(sink, ' ');
        expected += std::to_string(value) + " ";
    }
    ASSERT_TRUE(FlushOutput(sink));
    EXPECT_EQ(kept, expected);
}

} // namespace
