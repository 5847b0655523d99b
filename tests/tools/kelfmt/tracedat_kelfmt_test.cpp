// kelfmt --trace-dat on spool files made by the test: the kernel pages of the inputs go into a
// trace-cmd data file that `trace-cmd report` shows event for event as kelfmt shows the same
// inputs, with the process names and the wall-clock times of the trace; a page cut to fit its
// record keeps its whole entries, a damaged page is left out and counted, user events are
// counted as left out; bad input without --keep-going makes no file.
#include "tests/support/files.h"
#include "tests/tools/kelfmt/fixtures.h"
#include "tests/tools/kelfmt/kelfmtrun.h"
#include "tests/tools/kelfmt/kernelfixtures.h"
#include "tests/tools/kelfmt/kernelpagefixtures.h"
#include "tests/tools/kelfmt/tracedatreadback.h"
#include "tracefile/record.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr uint16_t TOCK_ID = 701;
constexpr uint64_t TRACE_START = 7000000000ull;
constexpr uint64_t WALL_START = EVENT_TIME;

std::string TockFormatRecord(uint64_t sequence)
{
    return KernelFormatRecord(
        sequence,
        FormatText("tock", TOCK_ID, "\tfield:int count;\toffset:8;\tsize:4;\tsigned:1;\n",
                   "\"count=%d\", REC->count"),
        TOCK_ID);
}

std::string Tock(uint32_t pid, int32_t count)
{
    return Bytes16(TOCK_ID) + std::string(2, '\0') + Bytes32(pid) +
           Bytes32(static_cast<uint32_t>(count));
}

// A synchronous spool file of the records, one trace block.
std::string SpoolFileOf(const std::vector<std::string>& records)
{
    return SyncSpoolFile({MakeBlock(records)});
}

constexpr uint16_t LABEL_ID = 702;

// An event whose text is a string the data locates: offset and length from the data.
std::string LabelFormatRecord(uint64_t sequence)
{
    return KernelFormatRecord(
        sequence,
        FormatText("label", LABEL_ID,
                   "\tfield:__data_loc char[] text;\toffset:8;\tsize:4;\tsigned:0;\n",
                   "\"text=%s\", __get_str(text)"),
        LABEL_ID);
}

std::string Label(uint32_t pid, uint16_t offset, uint16_t length, const std::string& text)
{
    return Bytes16(LABEL_ID) + std::string(2, '\0') + Bytes32(pid) +
           Bytes32(static_cast<uint32_t>(length) << 16 | offset) + text;
}

constexpr uint16_t RATIO_ID = 703;

// An event that prints one of its fields divided by another.
std::string RatioFormatRecord(uint64_t sequence)
{
    return KernelFormatRecord(
        sequence,
        FormatText("ratio", RATIO_ID,
                   "\tfield:int a;\toffset:8;\tsize:4;\tsigned:1;\n"
                   "\tfield:int b;\toffset:12;\tsize:4;\tsigned:1;\n",
                   "\"q=%d\", REC->a / REC->b"),
        RATIO_ID);
}

std::string Ratio(uint32_t pid, int32_t a, int32_t b)
{
    return Bytes16(RATIO_ID) + std::string(2, '\0') + Bytes32(pid) +
           Bytes32(static_cast<uint32_t>(a)) + Bytes32(static_cast<uint32_t>(b));
}

std::vector<std::string> Descriptions()
{
    return {TockFormatRecord(0), PageFormatRecord(1), ClockRecord(2, TRACE_START, WALL_START),
            NamesRecord(3, KERNEL_NAMES_COMMANDS, "812 bash\n901 make\n"),
            LabelFormatRecord(4), RatioFormatRecord(4)};
}

// The lines of a text with every run of blanks made one: trace-cmd report pads the pid and the
// event name to columns of its own, kelfmt does not; the rest of the layout is the same.
std::vector<std::string> Unpadded(const std::vector<std::string>& lines)
{
    std::vector<std::string> unpadded;
    for (const std::string& line : lines) {
        std::string one;
        for (char c : line) {
            if (c != ' ' || one.empty() || one.back() != ' ') {
                one.push_back(c);
            }
        }
        unpadded.push_back(one);
    }
    return unpadded;
}

// The event lines of trace-cmd report, the "cpus=N" line of its header left out: kelfmt has
// no such line.
std::vector<std::string> ReportLines(const std::string& path)
{
    ProgramResult report = RunProgram("/usr/bin/trace-cmd", {"report", path});
    EXPECT_EQ(report.exitStatus, 0) << report.errors;
    EXPECT_EQ(report.errors, "");
    std::vector<std::string> lines;
    for (const std::string& line : Lines(report.output)) {
        if (line.rfind("cpus=", 0) != 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

using KelfmtTraceDat = KelfmtTest;

TEST_F(KelfmtTraceDat, TraceCmdReportShowsTheEventsKelfmtShowsInTheSameOrder)
{
    // CPU 0 and CPU 2, their pages interleaved; the times are whole microseconds, so that no
    // rounding stands between the two.
    std::string cpu0First =
        KernelPageBytes(TRACE_START + 1000, PageEvent(0, Tock(812, 1)) + PageEvent(3000, Tock(901, 2)));
    std::string cpu2First =
        KernelPageBytes(TRACE_START + 2000, PageEvent(0, Tock(901, 3)) + PageEvent(5000, Tock(0, 4)));
    // (libtraceevent reports a page's missed events with its first entry only, so the page
    // begins with an event.)
    std::string cpu0Second = KernelPageBytes(
        TRACE_START + 9000, PageEvent(0, Tock(4242, 5)) + PageTimeExtend(2000000000ull) +
                                PageEvent(0, Tock(812, 6)),
        PAGE_MISSED | PAGE_MISSED_STORED, 6);
    std::vector<std::string> records = Descriptions();
    records.push_back(KernelPageRecord(5, 0, cpu0First));
    records.push_back(UserRecord(6, "left out"));
    records.push_back(KernelPageRecord(7, 2, cpu2First));
    records.push_back(KernelPageRecord(8, 0, cpu0Second));
    // Pid 812 taken again after its last event, by a process that left no event: the file
    // names 812 as the lines do.
    records.push_back(ReadMarkRecord(9, TRACE_START + 3000000000ull));
    records.push_back(NamesRecord(10, KERNEL_NAMES_COMMANDS, "812 vim\n"));
    WriteWholeFile("TRACEBUF.000", SpoolFileOf(records));

    ProgramResult made = Kelfmt({"--trace-dat", "out.dat", "TRACEBUF.000"});
    ASSERT_EQ(made.exitStatus, 0) << made.errors;
    EXPECT_EQ(made.output, "") << "the file in place of the lines";
    EXPECT_NE(made.errors.find("trace-cmd file out.dat: 3 kernel pages (6 events); left out: 1 "
                               "user, 0 generated, 0 kernel events not in pages, 0 loss "
                               "records, 0 pages\n"),
              std::string::npos)
        << made.errors;

    ProgramResult shown = Kelfmt({"--event", "kernel", "TRACEBUF.000"});
    ASSERT_EQ(shown.exitStatus, 0) << shown.errors;
    std::vector<std::string> kelfmtLines;
    for (const std::string& line : Lines(shown.output)) {
        // The missed-events notice is kelfmt's own line; trace-cmd marks the loss in its own
        // words, checked below.
        if (line.find("tock:") != std::string::npos) {
            kelfmtLines.push_back(line);
        }
    }
    ASSERT_EQ(kelfmtLines.size(), 6u) << shown.output;
    std::vector<std::string> reported = ReportLines("out.dat");
    std::vector<std::string> reportedEvents;
    bool lossMarked = false;
    for (const std::string& line : reported) {
        if (line.find("tock:") != std::string::npos) {
            reportedEvents.push_back(line);
        } else if (line.find("[6 EVENTS DROPPED]") != std::string::npos) {
            lossMarked = true;
        }
    }
    EXPECT_EQ(Unpadded(reportedEvents), Unpadded(kelfmtLines));
    EXPECT_TRUE(lossMarked) << testing::PrintToString(reported);

    ReadBack back = ReadTraceDat("out.dat");
    ASSERT_TRUE(back.opened);
    EXPECT_EQ(back.cpus, 3);
    ASSERT_EQ(back.events.size(), 6u);
    EXPECT_EQ(back.events[0].comm, "bash");
    EXPECT_EQ(back.events[0].time, WALL_START + 1000);
    EXPECT_EQ(back.events[4].missed, 6);
    EXPECT_EQ(back.events[5].time, WALL_START + 9000 + 2000000000ull);
}

// Pages the checks refuse stay out of the file, as they stay out of kelfmt's lines (the run
// reads on and ends with status 1); so does a page with an event that kelfmt would not print
// by its format (readers of the file print it unchecked, and a division by zero ends them),
// or one shorter than its fixed fields (they would read them from the bytes behind it). A page cut to fit its record keeps its whole
// entries. A damaged chunk without --keep-going stops the run, and makes no file at all.
TEST_F(KelfmtTraceDat, RefusedPagesAreLeftOutAndCutPagesKeepTheirWholeEntries)
{
    std::string sound = KernelPageBytes(TRACE_START, PageEvent(0, Tock(812, 1)));
    // A commit word that claims more bytes than the page holds.
    std::string damaged = KernelPageBytes(TRACE_START + 10, PageEvent(0, Tock(812, 2)));
    PutWord64(damaged, 8, 5000);
    // A page whose record holds it only up to the middle of its second event.
    std::string cut = KernelPageBytes(TRACE_START + 20,
                                      PageEvent(0, Tock(901, 3)) + PageEvent(10, Tock(901, 4)),
                                      0, -1, false);
    cut.resize(cut.size() - 6);
    std::string zeroDivisor = KernelPageBytes(
        TRACE_START + 30, PageEvent(0, Ratio(812, 6, 3)) + PageEvent(0, Ratio(812, 6, 0)));
    std::string shortEvent = KernelPageBytes(TRACE_START + 40, PageEvent(0, Tock(812, 9).substr(0, 8)));
    std::string soundLabel =
        KernelPageBytes(TRACE_START + 50, PageEvent(0, Label(901, 12, 4, std::string("abc\0", 4))));
    std::vector<std::string> records = Descriptions();
    records.push_back(KernelPageRecord(5, 1, sound));
    records.push_back(KernelPageRecord(6, 1, damaged));
    records.push_back(KernelPageRecord(7, 1, cut, TEST_PAGE_SIZE, KERNEL_PAGE_FLAG_CUT));
    records.push_back(KernelPageRecord(8, 1, zeroDivisor));
    records.push_back(KernelPageRecord(9, 1, shortEvent));
    records.push_back(KernelPageRecord(10, 1, soundLabel));
    WriteWholeFile("TRACEBUF.000", SpoolFileOf(records));
    std::string file = SpoolFileOf(records);
    std::string damagedChunk = file;
    damagedChunk[26 + 64 + 10] ^= 0x55; // in the trace block's first record
    WriteWholeFile("DAMAGED.000", damagedChunk);
    ProgramResult stopped = Kelfmt({"--trace-dat", "out.dat", "DAMAGED.000"});
    EXPECT_EQ(stopped.exitStatus, 1);
    EXPECT_NE(stopped.errors.find("DAMAGED.000: offset "), std::string::npos) << stopped.errors;
    struct stat status;
    EXPECT_NE(stat("out.dat", &status), 0) << "no file from input read only in part";
    EXPECT_EQ(Lines(RunProgram("/bin/ls", {"-A"}).output),
              (std::vector<std::string>{"DAMAGED.000", "TRACEBUF.000"}));

    ProgramResult made = Kelfmt({"--trace-dat", "out.dat", "TRACEBUF.000"});
    EXPECT_EQ(made.exitStatus, 1) << "bad input was found";
    EXPECT_NE(made.errors.find("trace-cmd file out.dat: 3 kernel pages (3 events); left out: 0 "
                               "user, 0 generated, 0 kernel events not in pages, 0 loss "
                               "records, 3 pages\n"),
              std::string::npos)
        << made.errors;
    ReadBack back = ReadTraceDat("out.dat");
    ASSERT_TRUE(back.opened);
    ASSERT_EQ(back.events.size(), 3u);
    EXPECT_EQ(back.events[0].info, "count=1");
    EXPECT_EQ(back.events[1].info, "count=3");
    EXPECT_EQ(back.events[1].comm, "make");
    EXPECT_EQ(back.events[2].info, "text=abc");
}

// A trace without kernel pages has nothing to make a trace-cmd file of, and options that
// would pick events out of whole pages are refused.
TEST_F(KelfmtTraceDat, WhatCannotMakeAFileIsOneLine)
{
    WriteWholeFile("TRACEBUF.000", SpoolFileOf({UserRecord(0, "only this")}));
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string line;
    };
    const Case cases[] = {
        {{"--trace-dat", "out.dat", "TRACEBUF.000"}, 1,
         "kelfmt: out.dat: cannot make a trace-cmd file: the trace holds no page format\n"},
        {{"--trace-dat", "out.dat", "--json", "TRACEBUF.000"}, 2,
         "kelfmt: --trace-dat writes whole kernel pages: --json, --event, --pid, --since and "
         "--until do not go with it (see 'kelfmt --help')\n"},
        {{"--trace-dat", "out.dat", "--pid", "5", "TRACEBUF.000"}, 2,
         "kelfmt: --trace-dat writes whole kernel pages: --json, --event, --pid, --since and "
         "--until do not go with it (see 'kelfmt --help')\n"},
        {{"--trace-dat=", "TRACEBUF.000"}, 2,
         "kelfmt: --trace-dat needs a file name (see 'kelfmt --help')\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        ProgramResult run = Kelfmt(c.arguments);
        EXPECT_EQ(run.exitStatus, c.status);
        EXPECT_NE(run.errors.find(c.line), std::string::npos) << run.errors;
        struct stat status;
        EXPECT_NE(stat("out.dat", &status), 0);
    }
}

} // namespace
