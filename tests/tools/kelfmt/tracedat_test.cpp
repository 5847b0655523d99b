// The trace-cmd data file writer on pages built by the test, read back with libtracecmd's
// public reading API: every page's events on their CPU in order, their times with the offset
// to the wall clock, the process names, the formats by system, the kernel's missed-events
// marks; pages the file cannot hold left out and counted; and every failure one line, with no
// part of a file left behind and an older file of the name untouched.
#include "tests/support/files.h"
#include "tests/support/privatenamespace.h"
#include "tests/support/tempdir.h"
#include "tests/tools/kelfmt/tracedatreadback.h"
#include "tools/kelfmt/kelfmt.h"
#include "tools/kelfmt/tracedat.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct TempDirectory {
    std::string path = MakeTempDir();
    TempDirectory() = default;
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    ~TempDirectory() { RemoveTree(path); }
};

std::vector<std::string> NamesIn(const std::string& directory)
{
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

TraceDatHeader TestHeader()
{
    TraceDatHeader header{};
    header.bigEndian = false;
    header.longSize = 8;
    header.headerPage = TEST_HEADER_PAGE;
    header.formats = {{"test", TICK_FORMAT}};
    header.commands = "100 worker\n200 other-task\n";
    header.clockName = "mono";
    header.wallOffsetKnown = true;
    header.wallOffset = 1700000000000000000;
    header.cpuCount = 2;
    return header;
}

struct PutPage {
    uint16_t cpu;
    uint32_t pageSize;
    TestPage page;
};

struct Written {
    int rc;
    std::string errors;
    uint64_t refused;
};

Written WriteTraceDat(const std::string& path, const TraceDatHeader& header,
                      const std::vector<PutPage>& pages)
{
    std::string errors;
    OutputSink err;
    InitOutputSink(err, -1, &errors, "standard error");
    TraceDatWriter writer;
    int rc = OpenTraceDat(writer, path.c_str(), err);
    for (size_t i = 0; i < pages.size() && rc == 0; i++) {
        const TestPage& page = pages[i].page;
        rc = PutTraceDatPage(writer, pages[i].cpu, pages[i].pageSize, page.bytes.data(),
                             static_cast<uint32_t>(page.bytes.size()), err);
    }
    uint64_t refused = writer.pagesRefused;
    if (rc == 0) {
        rc = FinishTraceDat(writer, header, err);
    }
    FlushOutput(err);
    return Written{rc, errors, refused};
}

TestPage TickPage(uint64_t timestamp, std::vector<std::pair<uint32_t, uint32_t>> deltaAndValue,
                  int32_t pid)
{
    TestPage page = NewTestPage(timestamp);
    for (const auto& [delta, value] : deltaAndValue) {
        AddTestEvent(page, delta, TickData(pid, value));
    }
    SealTestPage(page, false, false, 0);
    return page;
}

// Each CPU's pages given in its order but interleaved with the other's, one with a time
// extend: libtracecmd merges them back by time, each event on its CPU at its page time plus
// its deltas plus the offset, named by the names given, its fields printed by its format.
TEST(TraceDatWriter, EventsComeBackOnTheirCpusWithTheirTimesAndNames)
{
    TempDirectory dir;
    std::string path = dir.path + "/trace.dat";
    std::vector<PutPage> pages = {
        {1, 4096, TickPage(1000, {{0, 11}, {10, 12}}, 100)},
        {0, 4096, TickPage(500, {{5, 21}}, 200)},
        {1, 4096, TickPage(3000, {{1, 13}}, 100)},
        {0, 4096, TickPage(2000, {{1u << 28, 22}, {3, 23}}, 200)},
    };
    Written written = WriteTraceDat(path, TestHeader(), pages);
    ASSERT_EQ(written.rc, 0) << written.errors;
    EXPECT_EQ(written.errors, "");
    EXPECT_EQ(NamesIn(dir.path), std::vector<std::string>{"trace.dat"});
    EXPECT_EQ(FileSize(path) % 4096, 0) << "the last page ends the file, padded";

    ReadBack back = ReadTraceDat(path);
    ASSERT_TRUE(back.opened);
    EXPECT_EQ(back.cpus, 2);
    const uint64_t offset = 1700000000000000000;
    struct Expected {
        int cpu;
        uint64_t time;
        int pid;
        const char* comm;
        const char* info;
    };
    const Expected expected[] = {
        {0, 505, 200, "other-task", "value=21"},
        {1, 1000, 100, "worker", "value=11"},
        {1, 1010, 100, "worker", "value=12"},
        {1, 3001, 100, "worker", "value=13"},
        {0, 2000 + (1u << 28), 200, "other-task", "value=22"},
        {0, 2003 + (1u << 28), 200, "other-task", "value=23"},
    };
    ASSERT_EQ(back.events.size(), std::size(expected));
    for (size_t i = 0; i < back.events.size(); i++) {
        SCOPED_TRACE(i);
        const ReadBackEvent& event = back.events[i];
        EXPECT_EQ(event.cpu, expected[i].cpu);
        EXPECT_EQ(event.time, offset + expected[i].time);
        EXPECT_EQ(event.pid, expected[i].pid);
        EXPECT_EQ(event.comm, expected[i].comm);
        EXPECT_EQ(event.name, "tick");
        EXPECT_EQ(event.info, expected[i].info);
        EXPECT_EQ(event.missed, 0);
    }
}

// What the header carries beside the pages, case by case: the offset to the wall clock only
// when known, a clock name that is not plain left out (the file stays readable), formats of
// the ftrace system and of others all found by their system, CPUs without pages described.
TEST(TraceDatWriter, HeaderFieldsAreReadBackAsGiven)
{
    struct Case {
        const char* name;
        bool offsetKnown;
        int64_t offset;
        const char* clock;
        uint32_t cpuCount;
        uint64_t expectedTime;
        int expectedCpus;
    };
    const Case cases[] = {
        {"offset added", true, 5000, "mono", 2, 5000 + 1000, 2},
        {"negative offset", true, -400, "mono", 2, 1000 - 400, 2},
        {"no offset", false, 77, "mono", 2, 1000, 2},
        {"no clock", true, 5000, "", 2, 6000, 2},
        {"clock name with brackets and blanks", true, 5000, "mono] [x y", 2, 6000, 2},
        {"more CPUs than pages", true, 0, "mono", 6, 1000, 6},
        {"fewer CPUs than pages", true, 0, "mono", 1, 1000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory dir;
        std::string path = dir.path + "/trace.dat";
        TraceDatHeader header = TestHeader();
        header.wallOffsetKnown = c.offsetKnown;
        header.wallOffset = c.offset;
        header.clockName = c.clock;
        header.cpuCount = c.cpuCount;
        header.formats = {
            {"ftrace", "name: print\nID: 5\nformat:\n"
                       "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
                       "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n\n"
                       "\tfield:unsigned long ip;\toffset:8;\tsize:8;\tsigned:0;\n\n"
                       "print fmt: \"%ps\", (void *)REC->ip\n"},
            {"test", TICK_FORMAT},
            {"other", "name: tock\nID: 1201\nformat:\n"
                      "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
                      "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n\n"
                      "print fmt: \"tock\"\n"},
        };
        Written written = WriteTraceDat(path, header, {{1, 4096, TickPage(1000, {{0, 1}}, 100)}});
        ASSERT_EQ(written.rc, 0) << written.errors;
        ReadBack back = ReadTraceDat(path);
        ASSERT_TRUE(back.opened);
        EXPECT_EQ(back.cpus, c.expectedCpus);
        EXPECT_EQ(back.formats, (std::vector<std::string>{"ftrace:print", "other:tock",
                                                          "test:tick"}));
        ASSERT_EQ(back.events.size(), 1u);
        EXPECT_EQ(back.events[0].time, c.expectedTime);
        EXPECT_EQ(back.events[0].cpu, 1);
    }
}

// The kernel's own loss marks stay in its pages: a page that says how many events were
// missed before it, and one that says only that some were.
TEST(TraceDatWriter, MissedEventMarksOfThePagesAreKept)
{
    TempDirectory dir;
    std::string path = dir.path + "/trace.dat";
    TestPage counted = NewTestPage(100);
    AddTestEvent(counted, 0, TickData(100, 1));
    SealTestPage(counted, true, true, 7);
    TestPage uncounted = NewTestPage(200);
    AddTestEvent(uncounted, 0, TickData(100, 2));
    SealTestPage(uncounted, true, false, 0);
    Written written = WriteTraceDat(path, TestHeader(), {{0, 4096, counted}, {0, 4096, uncounted}});
    ASSERT_EQ(written.rc, 0) << written.errors;
    ReadBack back = ReadTraceDat(path);
    ASSERT_EQ(back.events.size(), 2u);
    EXPECT_EQ(back.events[0].missed, 7);
    EXPECT_EQ(back.events[1].missed, -1);
}

// Pages the file cannot hold are counted and left out; the others keep their order.
TEST(TraceDatWriter, PagesOfAnotherSizeOrLongerThanTheirSizeAreLeftOut)
{
    struct Case {
        const char* name;
        uint32_t pageSize;
        uint32_t length; // 0: the page's own bytes
    };
    const Case cases[] = {
        {"a page of another size than the first", 8192, 0},
        {"bytes beyond the page size", 4096, 4100},
        {"a page size too small for a header", 32, 0},
        {"a page size not a multiple of 8", 4092, 0},
        {"a page size beyond the largest", TRACE_DAT_PAGE_SIZE_MAX * 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory dir;
        std::string path = dir.path + "/trace.dat";
        TestPage odd = TickPage(150, {{0, 99}}, 100);
        if (c.length != 0) {
            odd.bytes.resize(c.length, 0);
        }
        Written written = WriteTraceDat(path, TestHeader(),
                                        {{0, 4096, TickPage(100, {{0, 1}}, 100)},
                                         {0, c.pageSize, odd},
                                         {0, 4096, TickPage(200, {{0, 2}}, 100)}});
        ASSERT_EQ(written.rc, 0) << written.errors;
        EXPECT_EQ(written.refused, 1u);
        ReadBack back = ReadTraceDat(path);
        ASSERT_EQ(back.events.size(), 2u);
        EXPECT_EQ(back.events[0].info, "value=1");
        EXPECT_EQ(back.events[1].info, "value=2");
    }
}

// A trace without pages still makes a file that reads: no events, the CPUs it names.
TEST(TraceDatWriter, ATraceWithoutPagesMakesAnEmptyFile)
{
    TempDirectory dir;
    std::string path = dir.path + "/trace.dat";
    Written written = WriteTraceDat(path, TestHeader(), {});
    ASSERT_EQ(written.rc, 0) << written.errors;
    ReadBack back = ReadTraceDat(path);
    ASSERT_TRUE(back.opened);
    EXPECT_EQ(back.cpus, 2);
    EXPECT_TRUE(back.events.empty());
}

// Every failure: one line naming the file and what failed, exit status 1, no temporary or
// spill file left, and a file already of that name as it was.
TEST(TraceDatWriter, AFailureIsOneLineAndLeavesNoPartOfAFile)
{
    TempDirectory dir;
    std::string old = dir.path + "/old.dat";
    WriteWholeFile(old, "an older file\n");
    mkdir((dir.path + "/a-directory").c_str(), 0755);
    struct Case {
        const char* name;
        std::string path;
        bool withPageFormat;
        std::string expected;
    };
    const Case cases[] = {
        {"no such folder", dir.path + "/missing/trace.dat", true,
         "kelfmt: " + dir.path + "/missing/trace.dat: cannot create: No such file or directory\n"},
        {"the name is a folder", dir.path + "/a-directory", true,
         "kelfmt: " + dir.path +
             "/a-directory: cannot rename its temporary file to it: Is a directory\n"},
        {"no page format", old, false,
         "kelfmt: " + old + ": cannot make a trace-cmd file: the trace holds no page format\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceDatHeader header = TestHeader();
        if (!c.withPageFormat) {
            header.headerPage.clear();
        }
        Written written = WriteTraceDat(c.path, header, {{0, 4096, TickPage(1, {{0, 1}}, 1)}});
        EXPECT_EQ(written.rc, KELFMT_BAD_INPUT);
        EXPECT_EQ(written.errors, c.expected);
        EXPECT_EQ(NamesIn(dir.path), (std::vector<std::string>{"a-directory", "old.dat"}));
        EXPECT_EQ(ReadWholeFile(old), "an older file\n");
    }
}

// A full file system, in the test's own mount namespace: the write that fails is reported,
// whether it is a page's or the header's, and the older file stays.
TEST(TraceDatWriter, AFullFileSystemIsReportedAndTheOlderFileStays)
{
    if (!InPrivateNamespace() || geteuid() != 0) {
        if (SkipIsFailure()) {
            FAIL() << "needs root in a private mount namespace (under CI as root a failure)";
        }
        GTEST_SKIP() << "needs root in a private mount namespace";
    }
    struct Case {
        const char* name;
        int pages;
        const char* expectedEnd;
    };
    // The tmpfs holds 64 KB: pages fill it while they are spilled, or the header fills it
    // when the spilled pages just fit.
    const Case cases[] = {
        {"the spill", 40, ": cannot write its spill file: No space left on device\n"},
        {"the file", 8, ": cannot write: No space left on device\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory dir;
        ASSERT_EQ(mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=64k"), 0);
        std::string path = dir.path + "/trace.dat";
        WriteWholeFile(path, "an older file\n");
        std::vector<PutPage> pages;
        for (int i = 0; i < c.pages; i++) {
            pages.push_back({static_cast<uint16_t>(i % 2), 4096,
                             TickPage(static_cast<uint64_t>(i) * 100, {{0, 1}}, 1)});
        }
        Written written = WriteTraceDat(path, TestHeader(), pages);
        EXPECT_EQ(written.rc, KELFMT_BAD_INPUT);
        EXPECT_EQ(written.errors, "kelfmt: " + path + c.expectedEnd);
        EXPECT_EQ(NamesIn(dir.path), std::vector<std::string>{"trace.dat"});
        EXPECT_EQ(ReadWholeFile(path), "an older file\n");
        umount2(dir.path.c_str(), MNT_DETACH);
    }
}

} // namespace
