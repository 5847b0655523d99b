// kelfmt's numbers in its output: decimals of every length, with and without leading zeros,
// at the edges where a number gains a digit, and at the end of a full buffer.
#include "tools/kelfmt/outputsink.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

} // namespace
