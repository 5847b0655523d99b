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

// A width is a least one, as printf's "%03d": CPU 1234 is "1234", not "234".
TEST(KelfmtOutputSink, ZeroPaddingIsAMinimumWidth)
{
    const struct {
        uint64_t value;
        int digits;
        const char* text;
    } cases[] = {
        {0, 3, "000"},       {7, 3, "007"},         {999, 3, "999"},
        {1000, 3, "1000"},   {1234, 3, "1234"},     {65535, 3, "65535"},
        {999999, 6, "999999"}, {1000000, 6, "1000000"}, {UINT64_MAX, 3, "18446744073709551615"},
        {5, 1, "5"},         {10, 1, "10"},         {0, 0, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string kept;
        OutputSink sink;
        InitOutputSink(sink, -1, &kept, "test");
        PutZeroPadded(sink, c.value, c.digits);
        FlushOutput(sink);
        EXPECT_EQ(kept, c.text);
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
