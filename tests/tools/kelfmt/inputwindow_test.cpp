// The window an input is read through: nothing is allocated when the file is opened, the
// window grows as the reader moves forward, and never beyond the share of one input in the
// budget that all inputs read at once have together, so that many inputs do not take memory
// by their number.
#include "tests/support/tempdir.h"
#include "tools/kelfmt/formatrun.h"
#include "tools/kelfmt/inputfile.h"
#include "tools/kelfmt/outputsink.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct QuietRun {
    KelfmtOptions options{false, false, false, false, {}, {}, false, 0, false, 0, {}};
    std::string errors;
    OutputSink out;
    OutputSink err;
    FormatRun run;
    QuietRun()
    {
        InitOutputSink(out, -1, nullptr, "standard output");
        InitOutputSink(err, -1, &errors, "standard error");
        run.options = &options;
        run.out = &out;
        run.err = &err;
        run.badInput = false;
        run.stopped = false;
    }
};

uint8_t PatternByte(uint64_t offset)
{
    return static_cast<uint8_t>(offset * 7 + offset / 251);
}

std::string WritePatternFile(const std::string& path, size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++) {
        bytes[i] = PatternByte(i);
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), size), static_cast<ssize_t>(size));
    close(fd);
    return path;
}

TEST(KelfmtInputWindow, EachInputsShareOfTheBudget)
{
    EXPECT_EQ(InputWindowLimit(1), INPUT_WINDOW_MAX);
    EXPECT_EQ(InputWindowLimit(16), INPUT_WINDOW_MAX);
    EXPECT_EQ(InputWindowLimit(300), INPUT_WINDOWS_TOTAL / 300);
    EXPECT_EQ(InputWindowLimit(100000), INPUT_WINDOW_MIN);
    EXPECT_LE(300 * InputWindowLimit(300), INPUT_WINDOWS_TOTAL);
    EXPECT_GE(INPUT_WINDOW_MIN, INPUT_READ_MAX);
}

TEST(KelfmtInputWindow, TheWindowIsTakenWhenReadAndGrowsOnlyToItsLimit)
{
    ScopedTempCwd directory;
    const size_t fileSize = 10u << 20;
    std::string path = WritePatternFile("big.trc", fileSize);
    QuietRun quiet;
    size_t limit = InputWindowLimit(300);
    InputFile input;
    ASSERT_TRUE(OpenInputFile(input, path, limit, quiet.run)) << quiet.errors;
    EXPECT_EQ(input.window.capacity(), 0u) << "nothing is read yet";

    const uint8_t* header = InputBytes(input, 0, 26, quiet.run);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header[25], PatternByte(25));
    EXPECT_LE(input.window.size(), INPUT_WINDOW_MIN);

    size_t largest = 0;
    for (uint64_t at = 26; at + 65536 <= fileSize; at += 65536) {
        const uint8_t* bytes = InputBytes(input, at, 65536, quiet.run);
        ASSERT_NE(bytes, nullptr);
        ASSERT_EQ(bytes[0], PatternByte(at));
        ASSERT_EQ(bytes[65535], PatternByte(at + 65535));
        largest = input.window.size() > largest ? input.window.size() : largest;
    }
    EXPECT_LE(largest, limit);
    EXPECT_GT(largest, INPUT_WINDOW_MIN) << "a reader moving forward gets a larger window";
    // Back to the start: read again.
    const uint8_t* again = InputBytes(input, 100, 1000, quiet.run);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again[999], PatternByte(1099));
    CloseInputFile(input, quiet.run);
    EXPECT_EQ(quiet.errors, "");
}

TEST(KelfmtInputWindow, ASmallFileTakesNoMoreThanItsSize)
{
    ScopedTempCwd directory;
    std::string path = WritePatternFile("small.000", 64574);
    QuietRun quiet;
    InputFile input;
    ASSERT_TRUE(OpenInputFile(input, path, InputWindowLimit(1), quiet.run));
    ASSERT_NE(InputBytes(input, 0, 64574, quiet.run), nullptr);
    EXPECT_EQ(input.window.size(), 64574u);
    CloseInputFile(input, quiet.run);
}

} // namespace
