// keltrace's walk over a page of the kernel's ring buffer, on pages the test builds in the
// kernel's layout: what it counts and finds in sound pages, where it stops in damaged ones, and
// the page header's layout read from its description.
#include "tools/keltrace/kernelpage.h"
#include "tools/keltrace/kernelpagelayout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// events/header_page as a 64-bit kernel prints it.
const std::string HEADER_PAGE =
    "\tfield: u64 timestamp;\toffset:0;\tsize:8;\tsigned:0;\n"
    "\tfield: local_t commit;\toffset:8;\tsize:8;\tsigned:1;\n"
    "\tfield: char overwrite;\toffset:8;\tsize:1;\tsigned:0;\n"
    "\tfield: char data;\toffset:16;\tsize:4080;\tsigned:0;\n";

constexpr KernelCommonFields COMMON{0, 4};

// A page in the making: the header, then events appended in the kernel's layout.
struct PageBuilder {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(16, 0);

    void Word(uint32_t word)
    {
        uint8_t raw[4];
        memcpy(raw, &word, 4);
        bytes.insert(bytes.end(), raw, raw + 4);
    }
    // A data event of `type` common_type and `pid`, `words` 4-byte words of data (at least 2),
    // `delta` after the one before; with `longForm` its length goes in a word of its own.
    void Event(uint16_t type, uint32_t pid, uint32_t words, uint32_t delta, bool longForm = false)
    {
        if (longForm) {
            Word(delta << 5);
            Word(words * 4 + 4);
        } else {
            Word((delta << 5) | words);
        }
        std::vector<uint8_t> data(words * 4, 0);
        memcpy(data.data(), &type, 2);
        memcpy(data.data() + 4, &pid, 4);
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    void TimeExtend(uint64_t delta)
    {
        Word(static_cast<uint32_t>(((delta & ((1u << 27) - 1)) << 5) | 30));
        Word(static_cast<uint32_t>(delta >> 27));
    }
    void TimeStamp(uint64_t time)
    {
        Word(static_cast<uint32_t>(((time & ((1u << 27) - 1)) << 5) | 31));
        Word(static_cast<uint32_t>(time >> 27));
    }
    void Padding(uint32_t length, uint32_t delta)
    {
        Word((delta << 5) | 29);
        Word(length);
        bytes.resize(bytes.size() + (length > 4 ? length - 4 : 0), 0);
    }
    // Sets the header: the time stamp and a commit word of the bytes so far plus `flags`, the
    // way the kernel adds them (as a negative 32-bit number for bit 31, on a 64-bit long).
    std::vector<uint8_t> Finish(uint64_t timestamp, uint64_t flags = 0, size_t pageSize = 4096)
    {
        uint64_t commit = (bytes.size() - 16) | flags;
        if ((flags & KERNEL_COMMIT_MISSED_EVENTS) != 0) {
            commit |= 0xFFFFFFFF00000000ull;
        }
        memcpy(bytes.data(), &timestamp, 8);
        memcpy(bytes.data() + 8, &commit, 8);
        std::vector<uint8_t> page = bytes;
        page.resize(pageSize, 0xEE); // the rest of the page as a read hands it over
        return page;
    }
};

KernelPageLayout Layout()
{
    KernelPageLayout layout{};
    EXPECT_TRUE(ParseKernelPageLayout(HEADER_PAGE, layout));
    layout.pageSize = 4096;
    return layout;
}

KernelPageWalk Walk(const std::vector<uint8_t>& page, KernelPageKeys& keys)
{
    return WalkKernelPage(page.data(), page.size(), Layout(), COMMON, keys);
}

TEST(KernelPageLayout, TheDescriptionGivesTheCommitWordAndTheData)
{
    KernelPageLayout layout{};
    ASSERT_TRUE(ParseKernelPageLayout(HEADER_PAGE, layout));
    EXPECT_EQ(layout.commitOffset, 8u);
    EXPECT_EQ(layout.commitSize, 8u);
    EXPECT_EQ(layout.dataOffset, 16u);
    EXPECT_EQ(layout.headerText, HEADER_PAGE);

    std::string thirtyTwoBit = HEADER_PAGE;
    thirtyTwoBit.replace(thirtyTwoBit.find("offset:8;\tsize:8;"), 17, "offset:8;\tsize:4;");
    thirtyTwoBit.replace(thirtyTwoBit.find("offset:16;"), 10, "offset:12;");
    ASSERT_TRUE(ParseKernelPageLayout(thirtyTwoBit, layout));
    EXPECT_EQ(layout.commitSize, 4u);
    EXPECT_EQ(layout.dataOffset, 12u);
}

TEST(KernelPageLayout, ALayoutOtherThanTheRingBuffersIsRefused)
{
    struct Case {
        const char* what;
        std::string from;
        std::string to;
    };
    const Case cases[] = {
        {"no commit word", " commit;", " kommit;"},
        {"no data", " data;", " payload;"},
        {"time stamp elsewhere", "timestamp;\toffset:0;", "timestamp;\toffset:4;"},
        {"commit word of 2 bytes", "commit;\toffset:8;\tsize:8;", "commit;\toffset:8;\tsize:2;"},
        {"data not behind the commit word", "data;\toffset:16;", "data;\toffset:24;"},
        {"commit word without a size", "commit;\toffset:8;\tsize:8;", "commit;\toffset:8;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = HEADER_PAGE;
        size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, c.from.size(), c.to);
        KernelPageLayout layout{};
        EXPECT_FALSE(ParseKernelPageLayout(text, layout)) << text;
    }
}

// Every kind of entry: short and long data events, a time extend, an absolute time stamp,
// discarded padding; the events' times summed as the kernel wrote them.
TEST(KernelPageWalk, CountsTheEventsOfASoundPageAndTheTimeOfTheLast)
{
    PageBuilder builder;
    builder.Event(300, 11, 16, 0);
    builder.Event(300, 12, 16, 5);
    builder.TimeExtend(1ull << 30);
    builder.Event(301, 11, 40, 7, true);
    builder.Padding(24, 3);
    builder.TimeStamp(5000000000ull);
    builder.Event(300, 0, 2, 9);
    std::vector<uint8_t> page = builder.Finish(1000);
    KernelPageKeys keys{};
    ClearKernelPageKeys(keys);
    KernelPageWalk walk = Walk(page, keys);
    EXPECT_TRUE(walk.sound);
    EXPECT_EQ(walk.events, 4u);
    EXPECT_EQ(walk.lastTime, 5000000000ull + 9);
    EXPECT_EQ(walk.length, builder.bytes.size()) << "the header and the committed bytes";
    EXPECT_FALSE(walk.missed);
    EXPECT_EQ(keys.types, (std::vector<uint16_t>{300, 301})) << "each type once";
    EXPECT_EQ(keys.pids, (std::vector<uint32_t>{11, 12})) << "each pid once, the idle task not";

    // Without the time stamp the extend and the deltas add up from the page's own time.
    PageBuilder plain;
    plain.Event(300, 11, 16, 2);
    plain.TimeExtend(1ull << 28);
    plain.Event(300, 11, 16, 3);
    KernelPageWalk summed = Walk(plain.Finish(1000), keys);
    EXPECT_TRUE(summed.sound);
    EXPECT_EQ(summed.lastTime, 1000 + 2 + (1ull << 28) + 3);
    EXPECT_EQ(keys.pids, (std::vector<uint32_t>{11, 12, 11})) << "listed again for a new page";
}

TEST(KernelPageWalk, TheCommitWordsFlagsSayWhatWasMissed)
{
    struct Case {
        const char* what;
        uint64_t flags;
        bool stored;
        bool missed;
        size_t extra; // bytes kept behind the committed ones
    };
    const Case cases[] = {
        {"nothing missed", 0, false, false, 0},
        {"missed, not counted (a full page)", KERNEL_COMMIT_MISSED_EVENTS, false, true, 0},
        {"missed and counted", KERNEL_COMMIT_MISSED_EVENTS | KERNEL_COMMIT_MISSED_STORED, true,
         true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PageBuilder builder;
        builder.Event(300, 11, 16, 1);
        size_t committed = builder.bytes.size();
        std::vector<uint8_t> page = builder.Finish(1000, c.flags);
        uint64_t count = 4242;
        memcpy(page.data() + committed, &count, 8);
        KernelPageKeys keys{};
        KernelPageWalk walk = Walk(page, keys);
        EXPECT_TRUE(walk.sound);
        EXPECT_EQ(walk.events, 1u) << "the length from bits 0 ... 29 alone";
        EXPECT_EQ(walk.missed, c.missed);
        EXPECT_EQ(walk.missedStored, c.stored);
        EXPECT_EQ(walk.missedCount, c.stored ? 4242u : 0u);
        EXPECT_EQ(walk.length, committed + c.extra);
    }
}

// A damaged page: the walk counts what lies whole within the committed bytes, stops at the
// first length that leaves them, and reads nothing behind them.
TEST(KernelPageWalk, ALengthThatLeavesTheCommittedBytesEndsTheWalk)
{
    struct Case {
        const char* what;
        void (*damage)(PageBuilder&);
        uint32_t events;     // counted before the damage
        bool sound;
    };
    const Case cases[] = {
        {"a long event longer than the page",
         [](PageBuilder& b) { b.Word(0); b.Word(100000); }, 1, false},
        {"a long event shorter than its own length word",
         [](PageBuilder& b) { b.Word(0); b.Word(2); }, 1, false},
        {"a long event's length word cut off", [](PageBuilder& b) { b.Word(0); }, 1, false},
        {"a short event cut off", [](PageBuilder& b) { b.Word(16); b.Word(0); }, 1, false},
        {"padding longer than the page", [](PageBuilder& b) { b.Word((1 << 5) | 29); b.Word(9000); },
         1, false},
        {"a time extend cut off", [](PageBuilder& b) { b.Word(30); }, 1, false},
        {"padding of the rest of the page", [](PageBuilder& b) { b.Word(29); b.Word(0); }, 1,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PageBuilder builder;
        builder.Event(300, 11, 16, 1);
        c.damage(builder);
        size_t committed = builder.bytes.size();
        // Behind the committed bytes the page holds what looks like more events.
        std::vector<uint8_t> page = builder.Finish(1000);
        for (size_t at = committed; at + 4 <= page.size(); at += 4) {
            uint32_t shortEvent = 2;
            memcpy(page.data() + at, &shortEvent, 4);
        }
        KernelPageKeys keys{};
        KernelPageWalk walk = Walk(page, keys);
        EXPECT_EQ(walk.sound, c.sound);
        EXPECT_EQ(walk.events, c.events);
        EXPECT_EQ(walk.length, committed);
    }

    // A commit word beyond the bytes read: nothing of the page is trusted.
    PageBuilder builder;
    builder.Event(300, 11, 16, 1);
    std::vector<uint8_t> page = builder.Finish(1000);
    page.resize(builder.bytes.size() - 4);
    KernelPageKeys keys{};
    KernelPageWalk walk = Walk(page, keys);
    EXPECT_FALSE(walk.sound);
    EXPECT_EQ(walk.events, 0u);
    EXPECT_EQ(walk.length, page.size()) << "kept as read";
    std::vector<uint8_t> header(10, 0);
    EXPECT_FALSE(Walk(header, keys).sound) << "shorter than a page header";
}

} // namespace
