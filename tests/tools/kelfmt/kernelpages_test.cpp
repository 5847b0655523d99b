// Kernel pages: each page's events printed as ftrace prints them, with their own time, pid, CPU
// and process name; the CPUs merged by time over all inputs; the kernel's losses from the pages'
// marks; every page checked before it is read, a bad one shown DAMAGED and the rest read on.
#include "tests/support/files.h"
#include "tests/tools/kelfmt/fixtures.h"
#include "tests/tools/kelfmt/kelfmtrun.h"
#include "tests/tools/kelfmt/kernelfixtures.h"
#include "tests/tools/kelfmt/kernelpagefixtures.h"
#include "tracefile/record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr uint16_t TICK_ID = 700;
// The trace clock of the pages, and the wall clock the clock record pairs with it.
constexpr uint64_t TRACE_START = 5000000000ull;
constexpr uint64_t WALL_START = EVENT_TIME;

std::string TickFormatRecord(uint64_t sequence)
{
    return KernelFormatRecord(
        sequence,
        FormatText("tick", TICK_ID, "\tfield:int count;\toffset:8;\tsize:4;\tsigned:1;\n",
                   "\"count=%d\", REC->count"),
        TICK_ID);
}

// A tick event's data: the common fields of process `pid`, then the count.
std::string Tick(uint32_t pid, int32_t count)
{
    return Bytes16(TICK_ID) + std::string(2, '\0') + Bytes32(pid) +
           Bytes32(static_cast<uint32_t>(count));
}

// The line ftrace prints for a tick at wall-clock `time`.
std::string TickLine(const std::string& comm, uint32_t pid, uint16_t cpu, uint64_t time,
                     int32_t count)
{
    // The task's name right-aligned in 16 columns, as kelfmt prints kernel events.
    char line[200];
    snprintf(line, sizeof line, "%16s-%u [%03u] %llu.%06llu: tick: count=%d\n", comm.c_str(), pid,
             cpu,
             static_cast<unsigned long long>(time / 1000000000),
             static_cast<unsigned long long>(time % 1000000000 / 1000), count);
    return line;
}

// The records that make pages readable: the event format, the page format, the clock, names.
std::vector<std::string> Descriptions(uint64_t firstSequence)
{
    return {TickFormatRecord(firstSequence), PageFormatRecord(firstSequence + 1),
            ClockRecord(firstSequence + 2, TRACE_START, WALL_START),
            NamesRecord(firstSequence + 3, KERNEL_NAMES_COMMANDS, "812 bash\n901 make\n")};
}

// The records with the descriptions first and sequence numbers 0, 1, ... in order.
std::vector<std::string> WithDescriptions(const std::vector<std::string>& pages)
{
    std::vector<std::string> records = Descriptions(0);
    records.insert(records.end(), pages.begin(), pages.end());
    return records;
}

std::string Summary(const ProgramResult& run)
{
    return run.errors;
}

bool Holds(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

using KelfmtKernelPages = KelfmtTest;

TEST_F(KelfmtKernelPages, EventsArePrintedAsFtracePrintsThemWithTheirOwnTimePidCpuAndName)
{
    // A page of CPU 3: a known process, the idle task, one the names do not know, a big event
    // with the length word, a time extend and an absolute time stamp between them.
    std::string entries = PageEvent(1000, Tick(812, 42)) + PageEvent(500, Tick(0, 1)) +
                          PagePadding(8) + PageEvent(250, Tick(4242, -3)) +
                          PageTimeExtend(3000000000ull) +
                          PageEvent(0, Tick(901, 7) + std::string(120, 'x')) +
                          PageTimeStamp(TRACE_START + 9000000000ull) + PageEvent(7, Tick(812, 9));
    WriteWholeFile("TRACEBUF.000",
                   PackedSyncSpoolFile(WithDescriptions(
                       {KernelPageRecord(4, 3, KernelPageBytes(TRACE_START, entries))})));
    ProgramResult run = Kelfmt({"TRACEBUF.000"});
    EXPECT_EQ(run.exitStatus, 0) << run.errors;
    EXPECT_EQ(run.output, TickLine("bash", 812, 3, WALL_START + 1000, 42) +
                              TickLine("<idle>", 0, 3, WALL_START + 1500, 1) +
                              TickLine("<...>", 4242, 3, WALL_START + 1750, -3) +
                              TickLine("make", 901, 3, WALL_START + 3000001750ull, 7) +
                              TickLine("bash", 812, 3, WALL_START + 9000000007ull, 9));
    EXPECT_TRUE(Holds(Summary(run), "events shown: 5 of 5 read\n")) << run.errors;
    EXPECT_TRUE(Holds(Summary(run), "kernel pages: 1 read (5 events), 0 damaged")) << run.errors;
}

TEST_F(KelfmtKernelPages, CpusAreMergedByTimeAcrossPagesAndFilesEachCpuInItsOrder)
{
    // CPU 0's pages interleave in time with CPU 1's; CPU 1's second page is in the next file.
    auto page = [](uint64_t sequence, uint16_t cpu, uint64_t start, int32_t first) {
        return KernelPageRecord(sequence, cpu,
                                KernelPageBytes(TRACE_START + start,
                                                PageEvent(0, Tick(812, first)) +
                                                    PageEvent(20, Tick(812, first + 1))));
    };
    WriteWholeFile("TRACEBUF.000", PackedSyncSpoolFile(WithDescriptions(
                                       {page(4, 0, 0, 0), page(5, 0, 100, 4), page(6, 1, 10, 2),
                                        page(7, 0, 200, 8)})));
    WriteWholeFile("TRACEBUF.001", PackedSyncSpoolFile({page(8, 1, 110, 6)}, 1));
    ProgramResult run = Kelfmt({"TRACEBUF.000", "TRACEBUF.001"});
    EXPECT_EQ(run.exitStatus, 0) << run.errors;
    const uint64_t times[] = {0, 20, 10, 30, 100, 120, 110, 130, 200, 220};
    const uint16_t cpus[] = {0, 0, 1, 1, 0, 0, 1, 1, 0, 0};
    // Oldest first; the tie-free order of counts shows whose event came when.
    const int order[] = {0, 2, 1, 3, 4, 6, 5, 7, 8, 9};
    std::string expected;
    for (int count : order) {
        expected += TickLine("bash", 812, cpus[count], WALL_START + times[count], count);
    }
    EXPECT_EQ(run.output, expected);
}

TEST_F(KelfmtKernelPages, PagesOfEverySizeWaitTheirTurnAndAreReadWholeEachInItsOrder)
{
    // A page waits while earlier ones of its CPU are read, and is read through the slot its
    // CPU's pages pass through: a page after a larger or a smaller one, whole or cut, shows
    // all its events and nothing of the page before it. The CPUs' events interleave in time, so
    // each CPU's pages wait for the others'. Up to a full window of pages waits at once.
    struct Case {
        const char* what;
        int cpus;
        int pages;
        std::vector<int> sizes; // events of page i: sizes[i % sizes.size()]; negative: cut
    };
    // 204 of these events fill a page; kelfmt holds 4096 pages without read marks.
    const Case cases[] = {
        {"sizes up and down on two CPUs", 2, 12, {204, -1, 150, 1, -204, -3}},
        {"a full window over three CPUs", 3, 4096,
         {-1, 204, -2, 7, -150, 60, 203}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> records;
        std::vector<std::pair<uint64_t, std::string>> lines;
        std::vector<int> shown(static_cast<size_t>(c.cpus), 0);
        const uint64_t step = 10 * static_cast<uint64_t>(c.cpus);
        for (int i = 0; i < c.pages; i++) {
            uint16_t cpu = static_cast<uint16_t>(i % c.cpus);
            int size = c.sizes[static_cast<size_t>(i) % c.sizes.size()];
            int events = size < 0 ? -size : size;
            int& first = shown[cpu];
            uint64_t start = 1000 + static_cast<uint64_t>(first) * step + 10 * cpu;
            std::string entries;
            for (int e = 0; e < events; e++) {
                entries += PageEvent(e == 0 ? 0 : static_cast<uint32_t>(step), Tick(812, first + e));
                lines.emplace_back(start + e * step,
                                   TickLine("bash", 812, cpu, WALL_START + start + e * step,
                                            first + e));
            }
            first += events;
            records.push_back(KernelPageRecord(
                4 + static_cast<uint64_t>(i), cpu,
                KernelPageBytes(TRACE_START + start, entries, 0, -1, size > 0), TEST_PAGE_SIZE,
                size > 0 ? 0 : KERNEL_PAGE_FLAG_CUT));
        }
        std::sort(lines.begin(), lines.end());
        std::string expected;
        for (const auto& line : lines) {
            expected += line.second;
        }
        WriteWholeFile("TRACEBUF.000", PackedSyncSpoolFile(WithDescriptions(records)));
        ProgramResult run = Kelfmt({"TRACEBUF.000"});
        EXPECT_EQ(run.exitStatus, 0) << run.errors;
        EXPECT_TRUE(run.output == expected)
            << "output of " << run.output.size() << " bytes, expected " << expected.size();
        EXPECT_TRUE(Holds(Summary(run), "kernel pages: " + std::to_string(c.pages) + " read (" +
                                            std::to_string(lines.size()) + " events), 0 damaged"))
            << run.errors;
    }
}

TEST_F(KelfmtKernelPages, TheLatestClockRecordSetsTheWallClockOfThePagesBehindIt)
{
    const uint64_t later = WALL_START + 3600000000000ull; // an hour on: the clock was set
    std::vector<std::string> records = {
        TickFormatRecord(0), PageFormatRecord(1),
        // A page before any clock record takes the first of the input.
        KernelPageRecord(2, 0, KernelPageBytes(TRACE_START, PageEvent(5, Tick(812, 1)))),
        ClockRecord(3, TRACE_START, WALL_START),
        KernelPageRecord(4, 0, KernelPageBytes(TRACE_START + 10, PageEvent(5, Tick(812, 2)))),
        ClockRecord(5, TRACE_START + 100, later),
        KernelPageRecord(6, 0, KernelPageBytes(TRACE_START + 200, PageEvent(5, Tick(812, 3)))),
    };
    WriteWholeFile("TRACEBUF.000", PackedSyncSpoolFile(records));
    ProgramResult run = Kelfmt({"TRACEBUF.000"});
    EXPECT_EQ(run.exitStatus, 0) << run.errors;
    EXPECT_EQ(run.output, TickLine("<...>", 812, 0, WALL_START + 5, 1) +
                              TickLine("<...>", 812, 0, WALL_START + 15, 2) +
                              TickLine("<...>", 812, 0, later + 105, 3));

    // Without any clock record the trace clock is shown as it is, and the summary says so.
    records = {TickFormatRecord(0), PageFormatRecord(1),
               KernelPageRecord(2, 0, KernelPageBytes(TRACE_START, PageEvent(5, Tick(812, 1))))};
    WriteWholeFile("TRACEBUF.000", PackedSyncSpoolFile(records));
    run = Kelfmt({"TRACEBUF.000"});
    EXPECT_EQ(run.output, TickLine("<...>", 812, 0, TRACE_START + 5, 1));
    EXPECT_TRUE(Holds(run.errors, "1 kernel events shown in the trace clock")) << run.errors;
}

TEST_F(KelfmtKernelPages, ProcessNamesComeFromTheNamesRecordsTheLatestLineWinning)
{
    struct Case {
        const char* what;
        std::string names;  // saved_cmdlines lines before the page
        uint32_t pid;
        std::string shown;
        std::string later;  // lines after the page and a read mark that lets its event out
    };
    const Case cases[] = {
        {"named", "812 bash\n", 812, "bash", ""},
        {"renamed later", "812 bash\n812 make\n", 812, "make", ""},
        {"not named", "812 bash\n", 813, "<...>", ""},
        {"the idle task", "0 swapper\n", 0, "<idle>", ""},
        {"a line cut off by the record's end", "812 bash\n813 cut", 813, "<...>", ""},
        {"not a line of the table", "812bash\n 813 x\n", 812, "<...>", ""},
        {"a name of 16 bytes", "812 abcdefghijklmnop\n", 812, "abcdefghijklmnop", ""},
        {"named only after its event was let out", "1 init\n", 812, "bash", "812 bash\n"},
        {"renamed after its event was let out", "812 bash\n", 812, "bash", "812 make\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> records = {
            TickFormatRecord(0), PageFormatRecord(1), ClockRecord(2, TRACE_START, WALL_START),
            NamesRecord(3, KERNEL_NAMES_COMMANDS, c.names),
            KernelPageRecord(4, 2, KernelPageBytes(TRACE_START, PageEvent(1, Tick(c.pid, 5))))};
        if (!c.later.empty()) {
            records.push_back(ReadMarkRecord(5, TRACE_START + 10));
            records.push_back(NamesRecord(6, KERNEL_NAMES_COMMANDS, c.later));
        }
        WriteWholeFile("TRACEBUF.000", PackedSyncSpoolFile(records));
        ProgramResult run = Kelfmt({"TRACEBUF.000"});
        EXPECT_EQ(run.output, TickLine(c.shown, c.pid, 2, WALL_START + 1, 5)) << run.errors;
    }
}

TEST_F(KelfmtKernelPages, MissedEventsAreReportedWhereTheyHappenAndPerCpuBesideTheCounters)
{
    auto lossRecord = [](uint64_t sequence, uint16_t cpu, uint64_t lost) {
        return MakeRecord(RecordFields{RECORD_KIND_LOSS, 1, 1, cpu, 300, 301, sequence,
                                       BASE_TIME + sequence * MILLISECOND},
                          Bytes64(lost));
    };
    // The kernel adds the flag of bit 31 as an int to its long commit word: the upper half of
    // the word is set too.
    std::string counted = KernelPageBytes(TRACE_START + 100, PageEvent(1, Tick(812, 2)),
                                          0xFFFFFFFF00000000ull | PAGE_MISSED | PAGE_MISSED_STORED,
                                          17);
    std::string uncounted =
        KernelPageBytes(TRACE_START + 300, PageEvent(1, Tick(812, 4)), PAGE_MISSED);
    struct Case {
        const char* what;
        uint64_t countersSay; // for CPU 2
        const char* summaryLine;
    };
    const Case cases[] = {
        {"the counters agree", 17, "  cpu 2: 17; 17\n"},
        {"the counters disagree", 20, "  cpu 2: 17; 20 -- they disagree\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteWholeFile(
            "TRACEBUF.000",
            PackedSyncSpoolFile(WithDescriptions(
                {KernelPageRecord(4, 2, KernelPageBytes(TRACE_START, PageEvent(1, Tick(812, 1)))),
                 KernelPageRecord(5, 2, counted), lossRecord(6, 2, c.countersSay),
                 KernelPageRecord(7, 3, uncounted), lossRecord(8, 3, 4)})));
        ProgramResult run = Kelfmt({"TRACEBUF.000"});
        EXPECT_EQ(run.exitStatus, 0) << run.errors;
        std::vector<std::string> lines = Lines(run.output);
        // The loss records are shown as they come; the pages' events, merged, after them, each
        // page's losses before its events.
        ASSERT_EQ(lines.size(), 7u) << run.output;
        EXPECT_TRUE(Holds(lines[0], " loss 1/2: the source lost ")) << lines[0];
        EXPECT_TRUE(Holds(lines[1], " loss 1/3: the source lost 4 events")) << lines[1];
        EXPECT_EQ(lines[2] + "\n", TickLine("bash", 812, 2, WALL_START + 1, 1));
        EXPECT_TRUE(Holds(lines[3], " -- 17 kernel events lost on cpu 2: the kernel's ring buffer "
                                    "overran before this page (TRACEBUF.000, offset "))
            << lines[3];
        EXPECT_EQ(lines[4] + "\n", TickLine("bash", 812, 2, WALL_START + 101, 2));
        EXPECT_TRUE(Holds(lines[5], " -- kernel events lost (how many is not known) on cpu 3"))
            << lines[5];
        EXPECT_EQ(lines[6] + "\n", TickLine("bash", 812, 3, WALL_START + 301, 4));
        EXPECT_TRUE(Holds(run.errors, c.summaryLine)) << run.errors;
        EXPECT_TRUE(Holds(run.errors, "  cpu 3: at least 0 (1 page with losses the kernel did "
                                      "not count); 4\n"))
            << run.errors;
    }
}

TEST_F(KelfmtKernelPages, WithoutCounterRecordsThePagesMarksStandAlone)
{
    WriteWholeFile("TRACEBUF.000",
                   PackedSyncSpoolFile(WithDescriptions({KernelPageRecord(
                       4, 2,
                       KernelPageBytes(TRACE_START, PageEvent(1, Tick(812, 1)),
                                       PAGE_MISSED | PAGE_MISSED_STORED, 17))})));
    ProgramResult run = Kelfmt({"TRACEBUF.000"});
    EXPECT_EQ(run.exitStatus, 0) << run.errors;
    EXPECT_TRUE(Holds(run.errors, "kernel events lost per cpu (by the pages' marks; the input "
                                  "has no loss records of the ring buffer's counters):\n"
                                  "  cpu 2: 17\n"))
        << run.errors;
}

TEST_F(KelfmtKernelPages, BadPagesAreShownDamagedAndReadingGoesOn)
{
    std::string event = PageEvent(1, Tick(812, 1));
    auto header = [](uint64_t commit) { return Bytes64(TRACE_START) + Bytes64(commit); };
    auto wholePage = [](std::string page) {
        page.resize(TEST_PAGE_SIZE, '\0');
        return page;
    };
    struct Case {
        const char* what;
        std::string record;
        const char* why;
    };
    const Case cases[] = {
        {"no room for the page's fixed part",
         KindRecord(4, RECORD_KIND_KERNEL_PAGE, std::string(5, '\0')), "too short"},
        {"flags no writer sets",
         KernelPageRecord(4, 0, KernelPageBytes(TRACE_START, event), TEST_PAGE_SIZE, 2),
         "page flags 0x0002"},
        {"a page smaller than its header", KernelPageRecord(4, 0, header(0).substr(0, 8), 8),
         "a page of 8 bytes"},
        {"a page of 2 MB", KernelPageRecord(4, 0, KernelPageBytes(TRACE_START, event), 2u << 20),
         "a page of 2097152 bytes"},
        {"more bytes than the page has",
         KernelPageRecord(4, 0, KernelPageBytes(TRACE_START, event), 1024), "holds 4096 bytes"},
        {"too few bytes for the header", KernelPageRecord(4, 0, header(0).substr(0, 12)),
         "too few for the page header"},
        {"commit bits no kernel sets",
         KernelPageRecord(4, 0, KernelPageBytes(TRACE_START, event, 1ull << 28)),
         "has bits set that no kernel sets"},
        {"the upper half of the commit set without the missed flag",
         KernelPageRecord(4, 0, KernelPageBytes(TRACE_START, event, 0xFFFFFFFF00000000ull)),
         "has bits set that no kernel sets"},
        {"a commit beyond the page", KernelPageRecord(4, 0, wholePage(header(5000) + event)),
         "counts 5000 bytes of events in a page of 4096"},
        {"a commit beyond the record",
         KernelPageRecord(4, 0, header(event.size() + 8) + event),
         "the record holds"},
        {"a missed count flagged but not there",
         KernelPageRecord(4, 0,
                          KernelPageBytes(TRACE_START, event, PAGE_MISSED | PAGE_MISSED_STORED,
                                          -1, false)),
         "not held behind the committed bytes"},
        {"an entry header cut by the commit",
         KernelPageRecord(4, 0, wholePage(header(event.size() + 2) + event)), "is cut by the end"},
        {"an event longer than the commit",
         KernelPageRecord(4, 0, wholePage(header(16) + Bytes32(28) + std::string(12, 'x'))),
         "an event of 112 bytes at page offset 16 runs past"},
        {"a big event's length below its own word",
         KernelPageRecord(4, 0, wholePage(header(16) + Bytes32(0) + Bytes32(3) + Bytes64(0))),
         "gives a length of 3"},
        {"a big event's length past the commit",
         KernelPageRecord(4, 0,
                          wholePage(header(16) + Bytes32(0) + Bytes32(0xFFFFFFFF) + Bytes64(0))),
         "runs past the committed bytes"},
        {"padding off the word boundaries",
         KernelPageRecord(4, 0, wholePage(header(16) + Bytes32(29) + Bytes32(6) + Bytes64(0))),
         "leaves the word boundaries"},
        {"padding past the commit",
         KernelPageRecord(4, 0, wholePage(header(16) + Bytes32(29) + Bytes32(64) + Bytes64(0))),
         "padding of 64 bytes at page offset 16 runs past"},
        {"a time extend cut by the commit",
         KernelPageRecord(4, 0, wholePage(header(4) + Bytes32(30) + Bytes32(0))),
         "an entry of type 30 at page offset 16 is cut"},
        {"the record names another cpu",
         KernelPageRecord(4, 0, KernelPageBytes(TRACE_START, event), TEST_PAGE_SIZE, 0, 5),
         "minor code names cpu 5"},
    };
    std::string sound = KernelPageRecord(5, 0, KernelPageBytes(TRACE_START + 10, event));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteWholeFile("TRACEBUF.000", PackedSyncSpoolFile(WithDescriptions({c.record, sound})));
        ProgramResult run = Kelfmt({"--keep-going", "TRACEBUF.000"});
        EXPECT_EQ(run.exitStatus, 1) << "bad input is reported in the status";
        std::vector<std::string> lines = Lines(run.output);
        ASSERT_EQ(lines.size(), 2u) << run.output << run.errors;
        EXPECT_TRUE(Holds(lines[0], " kernel DAMAGED page (")) << lines[0];
        EXPECT_TRUE(Holds(lines[0], c.why)) << lines[0];
        EXPECT_EQ(lines[1] + "\n", TickLine("bash", 812, 0, WALL_START + 11, 1));
        EXPECT_TRUE(Holds(run.errors, "1 damaged")) << run.errors;
        EXPECT_TRUE(Holds(run.errors, "damaged payloads: 1\n")) << run.errors;
    }
}

TEST_F(KelfmtKernelPages, ACutPageIsReadUpToItsLastWholeEntry)
{
    // The record holds the page's header and one and a half events: the first is shown.
    std::string entries = PageEvent(1, Tick(812, 1)) + PageEvent(1, Tick(812, 2));
    std::string page = KernelPageBytes(TRACE_START, entries, 0, -1, false);
    page.resize(page.size() - 6);
    WriteWholeFile("TRACEBUF.000",
                   PackedSyncSpoolFile(WithDescriptions(
                       {KernelPageRecord(4, 1, page, TEST_PAGE_SIZE, KERNEL_PAGE_FLAG_CUT)})));
    ProgramResult run = Kelfmt({"TRACEBUF.000"});
    EXPECT_EQ(run.exitStatus, 0) << run.errors;
    EXPECT_EQ(run.output, TickLine("bash", 812, 1, WALL_START + 1, 1));
}

TEST_F(KelfmtKernelPages, APaddingWordThatEndsThePageEndsItsEvents)
{
    // The kernel fills the last free word of a page with padding of one word, without the
    // length behind it that other padding has: the page is sound, its events all shown. The
    // page is full, so a length read behind the word would lie outside it.
    std::string event = PageEvent(1, Tick(812, 1));
    std::string entries;
    int32_t count = 0;
    while (entries.size() + event.size() <= TEST_PAGE_SIZE - TEST_PAGE_HEADER - 4) {
        entries += PageEvent(1, Tick(812, count++));
    }
    // Padding up to the last word (its length counts from its second word), then that word.
    entries += PagePadding(TEST_PAGE_SIZE - TEST_PAGE_HEADER - 8 -
                           static_cast<uint32_t>(entries.size()));
    entries += Bytes32(29);
    ASSERT_EQ(entries.size(), TEST_PAGE_SIZE - TEST_PAGE_HEADER);
    WriteWholeFile("TRACEBUF.000",
                   PackedSyncSpoolFile(WithDescriptions(
                       {KernelPageRecord(4, 1, KernelPageBytes(TRACE_START, entries))})));
    ProgramResult run = Kelfmt({"TRACEBUF.000"});
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    std::vector<std::string> lines = Lines(run.output);
    ASSERT_EQ(lines.size(), static_cast<size_t>(count));
    EXPECT_EQ(lines.back() + "\n", TickLine("bash", 812, 1, WALL_START + count, count - 1));
}

TEST_F(KelfmtKernelPages, PagesOfAKernelWithFourByteLongsAreReadByTheirPageFormat)
{
    // The commit word is a long: 4 bytes, so the events begin at 12, and the missed count
    // behind them is 4 bytes too.
    std::string entries = PageEvent(3, Tick(812, 1)) + PageEvent(4, Tick(812, 2));
    std::string page = Bytes64(TRACE_START) +
                       Bytes32(static_cast<uint32_t>(entries.size() | PAGE_MISSED |
                                                     PAGE_MISSED_STORED)) +
                       entries + Bytes32(9);
    std::vector<std::string> records = {
        KernelFormatRecord(0,
                           FormatText("tick", TICK_ID,
                                      "\tfield:int count;\toffset:8;\tsize:4;\tsigned:1;\n",
                                      "\"count=%d\", REC->count"),
                           TICK_ID, 4),
        PageFormatRecord(1, HeaderPageText(TEST_PAGE_SIZE, 4), 4),
        ClockRecord(2, TRACE_START, WALL_START),
        NamesRecord(3, KERNEL_NAMES_COMMANDS, "812 bash\n"),
        KernelPageRecord(4, 1, page)};
    WriteWholeFile("TRACEBUF.000", PackedSyncSpoolFile(records));
    ProgramResult run = Kelfmt({"TRACEBUF.000"});
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    std::vector<std::string> lines = Lines(run.output);
    ASSERT_EQ(lines.size(), 3u) << run.output << run.errors;
    EXPECT_TRUE(Holds(lines[0], " -- 9 kernel events lost on cpu 1")) << lines[0];
    EXPECT_EQ(lines[1] + "\n", TickLine("bash", 812, 1, WALL_START + 3, 1));
    EXPECT_EQ(lines[2] + "\n", TickLine("bash", 812, 1, WALL_START + 7, 2));
}

// A number's bytes most significant first.
std::string BigEndian(uint64_t value, size_t bytes)
{
    std::string out;
    for (size_t i = bytes; i-- > 0;) {
        out += static_cast<char>(static_cast<uint8_t>(value >> (8 * i)));
    }
    return out;
}

TEST_F(KelfmtKernelPages, PagesOfABigEndianKernelAreReadInItsByteOrder)
{
    // Everything of the kernel's is big-endian: the page header, the entry words (their type in
    // the top five bits) and the event data; the payloads' own fixed parts stay as written.
    auto tick = [](uint32_t pid, int32_t count) {
        return BigEndian(TICK_ID, 2) + std::string(2, '\0') + BigEndian(pid, 4) +
               BigEndian(static_cast<uint32_t>(count), 4);
    };
    auto event = [](uint32_t delta, const std::string& data) {
        return BigEndian(static_cast<uint64_t>(data.size() / 4) << 27 | delta, 4) + data;
    };
    std::string entries = event(5, tick(812, 1)) + event(6, tick(0, -2));
    std::string page = BigEndian(TRACE_START, 8) +
                       BigEndian(entries.size() | PAGE_MISSED | PAGE_MISSED_STORED, 8) + entries +
                       BigEndian(3, 8);
    std::string format = FormatText("tick", TICK_ID,
                                    "\tfield:int count;\toffset:8;\tsize:4;\tsigned:1;\n",
                                    "\"count=%d\", REC->count");
    std::string formatPayload = std::string(1, '\x08') + std::string(1, '\x01') +
                                Bytes16(6) + "sample" + format;
    std::string pageFormatPayload = std::string(1, '\x08') + std::string(1, '\x01') +
                                    Bytes16(0) + HeaderPageText();
    std::vector<std::string> records = {
        MakeRecord(RecordFields{RECORD_KIND_KERNEL_FORMAT, 2, TICK_ID, 0, 100, 101, 0, BASE_TIME},
                   formatPayload),
        MakeRecord(RecordFields{RECORD_KIND_KERNEL_PAGE_FORMAT, 1, 0, 0, 300, 301, 1, BASE_TIME},
                   pageFormatPayload),
        ClockRecord(2, TRACE_START, WALL_START),
        NamesRecord(3, KERNEL_NAMES_COMMANDS, "812 bash\n"),
        KernelPageRecord(4, 3, page)};
    WriteWholeFile("TRACEBUF.000", PackedSyncSpoolFile(records));
    ProgramResult run = Kelfmt({"TRACEBUF.000"});
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    std::vector<std::string> lines = Lines(run.output);
    ASSERT_EQ(lines.size(), 3u) << run.output << run.errors;
    EXPECT_TRUE(Holds(lines[0], " -- 3 kernel events lost on cpu 3")) << lines[0];
    EXPECT_EQ(lines[1] + "\n", TickLine("bash", 812, 3, WALL_START + 5, 1));
    EXPECT_EQ(lines[2] + "\n", TickLine("<idle>", 0, 3, WALL_START + 11, -2));
}

TEST_F(KelfmtKernelPages, PagesWithoutAPageFormatAreNotReadButSaidSo)
{
    std::string page = KernelPageBytes(TRACE_START, PageEvent(1, Tick(812, 1)));
    WriteWholeFile("TRACEBUF.000",
                   PackedSyncSpoolFile({TickFormatRecord(0), KernelPageRecord(1, 1, page)}));
    ProgramResult run = Kelfmt({"TRACEBUF.000"});
    EXPECT_TRUE(Holds(run.output, " kernel page (")) << run.output;
    EXPECT_TRUE(Holds(run.output, "of cpu 1 not read: [page format not in the input]"))
        << run.output;
    EXPECT_TRUE(Holds(run.errors, "1 without a page format in the input")) << run.errors;
}

TEST_F(KelfmtKernelPages, AReadMarkLetsOutWhatItCoversAndNoMarkWaitsForTheEnd)
{
    // CPU 1's event is earlier than CPU 0's, but comes behind a read mark that said everything
    // up to a later time had been read: the mark is believed, and the event goes out late.
    auto earlyPage = [](uint64_t sequence) {
        return KernelPageRecord(sequence, 1,
                                KernelPageBytes(TRACE_START + 50, PageEvent(0, Tick(812, 1))));
    };
    std::string early = earlyPage(6);
    std::string late = KernelPageRecord(
        4, 0, KernelPageBytes(TRACE_START + 100, PageEvent(0, Tick(812, 2))));
    const std::string earlyLine = TickLine("bash", 812, 1, WALL_START + 50, 1);
    const std::string lateLine = TickLine("bash", 812, 0, WALL_START + 100, 2);
    WriteWholeFile("TRACEBUF.000",
                   PackedSyncSpoolFile(
                       WithDescriptions({late, ReadMarkRecord(5, TRACE_START + 150), early})));
    ProgramResult run = Kelfmt({"TRACEBUF.000"});
    EXPECT_EQ(run.output, lateLine + earlyLine);
    EXPECT_TRUE(Holds(run.errors, "1 kernel events came after a later one")) << run.errors;

    // A mark before both holds nothing back; without one both wait and are merged.
    for (uint64_t mark : {TRACE_START + 10, uint64_t{0}}) {
        std::vector<std::string> pages = {late};
        if (mark != 0) {
            pages.push_back(ReadMarkRecord(5, mark));
        }
        pages.push_back(earlyPage(mark != 0 ? 6 : 5));
        WriteWholeFile("TRACEBUF.000", PackedSyncSpoolFile(WithDescriptions(pages)));
        run = Kelfmt({"TRACEBUF.000"});
        EXPECT_EQ(run.output, earlyLine + lateLine) << "mark " << mark;
    }
}

TEST_F(KelfmtKernelPages, WithoutMarksTheHeldPagesAreBoundedByTheWindow)
{
    // More pages of CPU 0 than the window holds, then one of CPU 1 older than all of them: the
    // oldest of CPU 0 went out before it came, the rest are merged with it.
    std::vector<std::string> pages;
    const int count = 4200;
    for (int i = 0; i < count; i++) {
        pages.push_back(KernelPageRecord(
            4 + i, 0,
            KernelPageBytes(TRACE_START + 1000 + i, PageEvent(0, Tick(812, i)), 0, -1, false)));
    }
    pages.push_back(KernelPageRecord(
        4 + count, 1, KernelPageBytes(TRACE_START, PageEvent(0, Tick(812, -1)), 0, -1, false)));
    WriteWholeFile("TRACEBUF.000", PackedSyncSpoolFile(WithDescriptions(pages)));
    ProgramResult run = Kelfmt({"TRACEBUF.000"});
    EXPECT_EQ(run.exitStatus, 0) << run.errors;
    std::vector<std::string> lines = Lines(run.output);
    ASSERT_EQ(lines.size(), static_cast<size_t>(count + 1));
    const std::string late = TickLine("bash", 812, 1, WALL_START, -1);
    size_t at = 0;
    while (at < lines.size() && lines[at] + "\n" != late) {
        at++;
    }
    ASSERT_LT(at, lines.size()) << "the late event is not shown";
    EXPECT_GT(at, 0u) << "all pages were held: the window is not bounded";
    EXPECT_LT(at, static_cast<size_t>(count)) << "nothing was held back for the merge";
    EXPECT_EQ(lines[at - 1] + "\n", TickLine("bash", 812, 0, WALL_START + 1000 + at - 1,
                                             static_cast<int32_t>(at - 1)));
}

TEST_F(KelfmtKernelPages, JsonShowsPageEventsAndTheirLosses)
{
    using nlohmann::json;
    WriteWholeFile(
        "TRACEBUF.000",
        PackedSyncSpoolFile(WithDescriptions(
            {NamesRecord(4, KERNEL_NAMES_THREAD_GROUPS, "812 800\n"),
             KernelPageRecord(5, 2,
                              KernelPageBytes(TRACE_START, PageEvent(3, Tick(812, 42)),
                                              PAGE_MISSED | PAGE_MISSED_STORED, 6))})));
    ProgramResult run = Kelfmt({"--json", "TRACEBUF.000"});
    EXPECT_EQ(run.exitStatus, 0) << run.errors;
    json document = json::parse(run.output, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << run.output;
    ASSERT_TRUE(document.contains("traceEvents") && document["traceEvents"].is_array());
    // The loss, the names of the event's task (metadata) and the event.
    std::vector<json> events;
    for (const json& event : document["traceEvents"]) {
        if (event.value("ph", "") != "M") {
            events.push_back(event);
        }
    }
    ASSERT_EQ(events.size(), 2u) << run.output;
    const json& loss = events[0];
    EXPECT_EQ(loss.value("name", ""), "kernel events lost");
    ASSERT_TRUE(loss.contains("args"));
    EXPECT_EQ(loss["args"].value("count", 0), 6);
    EXPECT_EQ(loss["args"].value("eventCpu", 0), 2);
    const json& tick = events[1];
    // Its own name, its own task (the thread group as pid) and time.
    EXPECT_EQ(tick.value("name", ""), "tick");
    EXPECT_EQ(tick.value("pid", 0), 800);
    EXPECT_EQ(tick.value("tid", 0), 812);
    EXPECT_NEAR(tick.value("ts", 0.0), static_cast<double>(WALL_START + 3) / 1000, 0.5);
    ASSERT_TRUE(tick.contains("args"));
    const json& args = tick["args"];
    EXPECT_EQ(args.value("event", ""), "sample:tick");
    EXPECT_EQ(args.value("comm", ""), "bash");
    EXPECT_EQ(args.value("eventPid", 0), 812);
    EXPECT_EQ(args.value("eventCpu", 0), 2);
    EXPECT_EQ(args.value("eventTime", uint64_t{0}), WALL_START + 3);
    EXPECT_EQ(args.value("fields", ""), "count=42");
    EXPECT_EQ(args.value("tgid", 0), 800);
}

TEST_F(KelfmtKernelPages, PageEventsAndKernelEventRecordsAreReadTogether)
{
    // A file of the earlier layout beside one of pages; the filters choose among both.
    WriteWholeFile("TRACEBUF.000",
                   AsyncSpoolFile(PlainStda({TickFormatRecord(5),
                                             RawKernelRecord(6, Tick(812, 10))})));
    std::string page = KernelPageBytes(TRACE_START, PageEvent(1, Tick(901, 11)) +
                                                        PageEvent(1, Tick(812, 12)));
    WriteWholeFile("TRACEBUF.001",
                   PackedSyncSpoolFile(WithDescriptions({KernelPageRecord(4, 0, page)}), 1));
    ProgramResult run = Kelfmt({"TRACEBUF.000", "TRACEBUF.001"});
    EXPECT_EQ(run.exitStatus, 0) << run.errors;
    EXPECT_EQ(run.output, KernelLine(6, "tick", "count=10") +
                              TickLine("make", 901, 0, WALL_START + 1, 11) +
                              TickLine("bash", 812, 0, WALL_START + 2, 12));
    run = Kelfmt({"--pid", "901", "TRACEBUF.000", "TRACEBUF.001"});
    EXPECT_EQ(run.output, TickLine("make", 901, 0, WALL_START + 1, 11));
}

} // namespace
