// --ftrace on kernel pages made in memory: the kernel's header block, its flags column from
// common_flags and common_preempt_count, the task, pid, CPU and time columns padded and rounded
// as the kernel prints them, its lines of lost events, and what the layout leaves out.
#include "tests/support/files.h"
#include "tests/tools/kelfmt/fixtures.h"
#include "tests/tools/kelfmt/kelfmtrun.h"
#include "tests/tools/kelfmt/kernelfixtures.h"
#include "tests/tools/kelfmt/kernelpagefixtures.h"
#include "tracefile/record.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Each tick carries this id in its first two bytes and the format record is registered under the
// same id. That match is what lets a page's raw bytes print as "tick: count=N", so both sides must
// use this constant.
constexpr uint16_t TICK_ID = 700;
constexpr uint64_t TRACE_START = 5000000000ull; // 5 s of the trace clock
constexpr uint64_t WALL_START = EVENT_TIME;

// Compared byte for byte through Header, so a changed space here fails the tests that check the
// whole output. The five bars stand over the five flag characters in the order
// FlagsColumnIsTheKernelsForEveryContext checks them.
const char LEGEND[] = "#\n"
                      "#                                _-----=> irqs-off/BH-disabled\n"
                      "#                               / _----=> need-resched\n"
                      "#                              | / _---=> hardirq/softirq\n"
                      "#                              || / _--=> preempt-depth\n"
                      "#                              ||| / _-=> migrate-disable\n"
                      "#                              |||| /     delay\n"
                      "#           TASK-PID     CPU#  |||||  TIMESTAMP  FUNCTION\n"
                      "#              | |         |   |||||     |         |\n";

// `written` is `entries` plus the events known to be lost, and equals it when nothing was lost.
// `cpus` is the highest CPU number seen plus one, not the number of CPUs with pages: a page of CPU
// 11 beside one of CPU 0 gives 12.
std::string Header(uint64_t entries, uint64_t written, uint32_t cpus)
{
    return "# tracer: nop\n#\n# entries-in-buffer/entries-written: " + std::to_string(entries) +
           "/" + std::to_string(written) + "   #P:" + std::to_string(cpus) + "\n" + LEGEND;
}

// The count field sits at offset 8 because the common fields take the first eight bytes: id 2,
// flags 1, preemption count 1, pid 4. Tick lays its bytes out in that order, so the two must
// change together.
std::string TickFormatRecord(uint64_t sequence)
{
    return KernelFormatRecord(
        sequence,
        FormatText("tick", TICK_ID, "\tfield:int count;\toffset:8;\tsize:4;\tsigned:1;\n",
                   "\"count=%d\", REC->count"),
        TICK_ID);
}

// A tick of `pid` with the common flags and preemption count given.
std::string Tick(uint32_t pid, int32_t count, uint8_t flags = 0, uint8_t preemptCount = 0)
{
    return Bytes16(TICK_ID) + std::string(1, static_cast<char>(flags)) +
           std::string(1, static_cast<char>(preemptCount)) + Bytes32(pid) +
           Bytes32(static_cast<uint32_t>(count));
}

// These take sequence numbers 0 to 3, so the tests number their own records from 4. Only pids 812,
// 813 and 12345678 have names; another pid shows as <...>, and pid 0 as <idle>. The clock record
// ties TRACE_START to WALL_START, and its clock name decides whether times print as seconds or as
// a bare count.
std::vector<std::string> Descriptions(const char* clockName = "mono")
{
    return {TickFormatRecord(0), PageFormatRecord(1),
            ClockRecord(2, TRACE_START, WALL_START, clockName),
            NamesRecord(3, KERNEL_NAMES_COMMANDS,
                        "812 bash\n813 a-name-of-15-ch\n12345678 longpid\n")};
}

// All records go into a single trace block, so a test must keep them few enough to fit one.
// `extra` goes between --ftrace and the file name, which stays last.
ProgramResult FtraceOf(std::vector<std::string> records,
                       const std::vector<std::string>& extra = {})
{
    WriteWholeFile("TRACEBUF.000", SyncSpoolFile({MakeBlock(records)}));
    std::vector<std::string> arguments = {"--ftrace"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back("TRACEBUF.000");
    return Kelfmt(arguments);
}

// The event lines of the output: those after the header.
std::vector<std::string> BodyLines(const std::string& output)
{
    std::vector<std::string> body;
    for (const std::string& line : Lines(output)) {
        // Empty lines are kept, so a stray blank line in the output fails the comparison instead
        // of vanishing. Lines of lost events begin with "CPU:" and are kept too.
        if (line.empty() || line[0] != '#') {
            body.push_back(line);
        }
    }
    return body;
}

using KelfmtFtrace = KelfmtTest;

TEST_F(KelfmtFtrace, FlagsColumnIsTheKernelsForEveryContext)
{
    // The last case traced: flags 0x19 are 0x01, 0x08 and 0x10, so d for irqs off, a dot for no
    // reschedule, H for softirq and hardirq together. Count 0x21 then gives its low nibble 1
    // before its high nibble 2, making "d.H12".
    struct Case {
        uint8_t flags;
        uint8_t preemptCount;
        const char* column;
    };
    // 0x01 irqs off, 0x02 lazy resched, 0x04 need resched, 0x08 hardirq, 0x10 softirq,
    // 0x20 preempt resched, 0x40 NMI, 0x80 bottom halves off; the count's low nibble the
    // preemption depth, its high one the migrate-disable depth, in hexadecimal.
    const Case cases[] = {
        {0x00, 0x00, "....."}, {0x01, 0x02, "d..2."}, {0x80, 0x00, "b...."},
        {0x81, 0x00, "D...."}, {0x04, 0x00, ".n..."}, {0x24, 0x00, ".N..."},
        {0x20, 0x00, ".p..."}, {0x02, 0x00, ".l..."}, {0x06, 0x00, ".b..."},
        {0x22, 0x00, ".L..."}, {0x26, 0x00, ".B..."}, {0x08, 0x00, "..h.."},
        {0x10, 0x00, "..s.."}, {0x18, 0x00, "..H.."}, {0x40, 0x00, "..z.."},
        {0x48, 0x00, "..Z.."}, {0x50, 0x00, "..z.."}, {0x00, 0x0f, "...f."},
        {0x00, 0x10, "....1"}, {0x00, 0xa3, "...3a"}, {0xff, 0xff, "DBZff"},
        {0x19, 0x21, "d.H12"},
    };
    std::string entries;
    // The events share one page and lie 1000 ns apart, so the output keeps the order of the cases
    // and body line i belongs to case i. The index is also the tick's count, which shows in a
    // failing line.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        entries += PageEvent(1000, Tick(812, static_cast<int32_t>(i), cases[i].flags,
                                        cases[i].preemptCount));
    }
    std::vector<std::string> records = Descriptions();
    records.push_back(KernelPageRecord(4, 0, KernelPageBytes(TRACE_START, entries)));
    ProgramResult run = FtraceOf(records);
    ASSERT_EQ(run.exitStatus, 0) << run.errors;
    std::vector<std::string> body = BodyLines(run.output);
    // This must be fatal: the loop below indexes `cases` by the position of a body line, and
    // surplus lines would read past the array.
    ASSERT_EQ(body.size(), sizeof cases / sizeof cases[0]) << run.output;
    for (size_t i = 0; i < body.size(); i++) {
        SCOPED_TRACE("flags " + std::to_string(cases[i].flags) + ", preempt count " +
                     std::to_string(cases[i].preemptCount));
        // "            bash-812     [000] " is 31 columns; the flags column follows.
        ASSERT_GE(body[i].size(), 36u) << body[i];
        // Column 31 is the sum of 16 for the task, 1 for the dash, 7 for the pid, 1 space, 5 for
        // "[000]" and 1 space. It holds only while the pid has at most seven digits, as 812 does.
        EXPECT_EQ(body[i].substr(31, 5), cases[i].column) << body[i];
    }
}

TEST_F(KelfmtFtrace, LinesArePaddedAndTimedAsTheKernelPrintsThem)
{
    // Deltas add up, so changing one moves every later line. The first two sum to 1499 and 1500
    // ns, on either side of the half microsecond, and print as 5.000001 and 5.000002. The fifth
    // brings the sum to 2000500 ns, an exact half that rounds up to 5.002001. After the sixth it
    // is 1999999500 ns, which carries into the next whole second, 7.000000.
    struct Case {
        uint32_t delta;   // trace clock nanoseconds after the event before
        uint32_t pid;
        uint16_t cpu;
        const char* line; // as the kernel's trace file shows it
    };
    // Times are of the trace clock (5 s at the page's start), rounded to the nearest
    // microsecond; the task right-aligned in 16 columns, the pid left-aligned in 7.
    const Case cases[] = {
        {1499, 812, 0, "            bash-812     [000] .....     5.000001: tick: count=0"},
        {1, 813, 0, " a-name-of-15-ch-813     [000] .....     5.000002: tick: count=1"},
        {999999, 0, 0, "          <idle>-0       [000] .....     5.001001: tick: count=2"},
        {499, 4242, 0, "           <...>-4242    [000] .....     5.001002: tick: count=3"},
        {998502, 12345678, 0, "         longpid-12345678 [000] .....     5.002001: tick: count=4"},
        {1997999000, 812, 0, "            bash-812     [000] .....     7.000000: tick: count=5"},
        {999999999, 812, 0, "            bash-812     [000] .....     7.999999: tick: count=6"},
        // common_pid is an int: the kernel prints one of all ones as -1. Half a microsecond
        // before the second rounds up into it.
        {1, 0xFFFFFFFF, 0, "           <...>--1      [000] .....     8.000000: tick: count=7"},
    };
    std::string entries;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        uint32_t delta = cases[i].delta;
        // Deltas beyond 2^27 ns take a time extend before the event.
        if (delta >= (1u << 27)) {
            // An event header has 27 bits for its delta, so the extend carries the whole of it and
            // the event adds 0. Without the reset the time would count twice. The cases of
            // 1997999000 and 999999999 ns come this way.
            entries += PageTimeExtend(delta);
            delta = 0;
        }
        entries += PageEvent(delta, Tick(cases[i].pid, static_cast<int32_t>(i)));
    }
    std::vector<std::string> records = Descriptions();
    records.push_back(KernelPageRecord(4, 0, KernelPageBytes(TRACE_START, entries)));
    // A page of CPU 11 makes twelve CPUs, and its event goes between those of CPU 0 by time.
    records.push_back(KernelPageRecord(
        5, 11, KernelPageBytes(TRACE_START + 1500000, PageEvent(0, Tick(812, 99, 0x01, 0x01)))));
    ProgramResult run = FtraceOf(records);
    ASSERT_EQ(run.exitStatus, 0) << run.errors;
    // Nine events are the eight cases and the one of CPU 11.
    std::string expected = Header(9, 9, 12);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        expected += std::string(cases[i].line) + "\n";
        // The event of CPU 11 is 1500000 ns after the start, between case 3 at 1001998 ns and case
        // 4 at 2000500 ns. Its line therefore follows case 3, though its page was recorded last.
        if (i == 3) {
            expected += "            bash-812     [011] d..1.     5.001500: tick: count=99\n";
        }
    }
    EXPECT_EQ(run.output, expected);
    // The summary goes to standard error, so the output stays purely the kernel's layout.
    EXPECT_NE(run.errors.find("ftrace text: 9 kernel events of pages; left out: 0 user, "
                              "0 generated, 0 kernel events not in pages, 0 loss records, "
                              "0 pages not read"),
              std::string::npos)
        << run.errors;
}

TEST_F(KelfmtFtrace, ClocksThatDoNotCountNanosecondsShowTheirCount)
{
    // With this clock name the stamp is printed whole, neither divided nor rounded: page start
    // 123456 plus delta 1 gives 123457, and the next event's delta of 0 repeats it. The number is
    // right-aligned in 12 columns, and the 14 digits of CPU 1's stamp widen the column rather than
    // being cut.
    std::vector<std::string> records = Descriptions("x86-tsc");
    records.push_back(KernelPageRecord(
        4, 0, KernelPageBytes(123456, PageEvent(1, Tick(812, 1)) + PageEvent(0, Tick(812, 2)))));
    records.push_back(KernelPageRecord(
        5, 1, KernelPageBytes(98765432101234ull, PageEvent(0, Tick(812, 3)))));
    ProgramResult run = FtraceOf(records);
    ASSERT_EQ(run.exitStatus, 0) << run.errors;
    EXPECT_EQ(BodyLines(run.output),
              (std::vector<std::string>{
                  "            bash-812     [000] .....       123457: tick: count=1",
                  "            bash-812     [000] .....       123457: tick: count=2",
                  "            bash-812     [001] ..... 98765432101234: tick: count=3"}));
}

TEST_F(KelfmtFtrace, LostEventsShowBeforeTheCpusNextEventAndCountInTheHeader)
{
    struct Case {
        const char* name;
        std::vector<std::string> pages; // of CPU 1, behind one of CPU 0
        std::vector<std::string> lines; // of CPU 1 and the losses, in order
        uint64_t written;               // entries-written of the header: events + missed
        uint64_t counters;              // the ring buffer's counters of CPU 1 (loss records)
    };
    // A delta of 0 puts each event at its page's start, so pages at TRACE_START + 10000 and +
    // 20000 ns give the times 5.000010 and 5.000020 below.
    std::string first = PageEvent(0, Tick(812, 1));
    std::string second = PageEvent(0, Tick(812, 2));
    const std::string one = "            bash-812     [001] .....     5.000010: tick: count=1";
    const std::string two = "            bash-812     [001] .....     5.000020: tick: count=2";
    const Case cases[] = {
        {"counted",
         {KernelPageBytes(TRACE_START + 10000, first),
          KernelPageBytes(TRACE_START + 20000, second, PAGE_MISSED | PAGE_MISSED_STORED, 7)},
         {one, "CPU:1 [LOST 7 EVENTS]", two},
         3 + 7,
         0},
        {"counted, and more by the counters (full pages carry the mark alone)",
         {KernelPageBytes(TRACE_START + 10000, first),
          KernelPageBytes(TRACE_START + 20000, second, PAGE_MISSED | PAGE_MISSED_STORED, 7)},
         {one, "CPU:1 [LOST 7 EVENTS]", two},
         3 + 50,
         50},
        {"not counted",
         {KernelPageBytes(TRACE_START + 10000, first),
          KernelPageBytes(TRACE_START + 20000, second, PAGE_MISSED)},
         {one, "CPU:1 [LOST EVENTS]", two},
         3,
         0},
        {"two pages of losses, one with events",
         {KernelPageBytes(TRACE_START + 10000, "", PAGE_MISSED | PAGE_MISSED_STORED, 4),
          KernelPageBytes(TRACE_START + 10000, first, PAGE_MISSED | PAGE_MISSED_STORED, 5),
          KernelPageBytes(TRACE_START + 20000, second)},
         {"CPU:1 [LOST 9 EVENTS]", one, two},
         3 + 9,
         0},
        {"no event behind the loss",
         {KernelPageBytes(TRACE_START + 10000, first),
          KernelPageBytes(TRACE_START + 20000, second),
          KernelPageBytes(TRACE_START + 90000, "", PAGE_MISSED | PAGE_MISSED_STORED, 2)},
         {one, two, "CPU:1 [LOST 2 EVENTS]"},
         3 + 2,
         0},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        std::vector<std::string> records = Descriptions();
        // CPU 0's event comes after all of CPU 1's: the loss lines stand by CPU 1's events.
        records.push_back(KernelPageRecord(
            4, 0, KernelPageBytes(TRACE_START + 50000, PageEvent(0, Tick(812, 0)))));
        // Sequence 4 went to CPU 0's page just above, so CPU 1's pages go on from 5 and a loss
        // record follows the last of them.
        uint64_t sequence = 5;
        for (const std::string& page : each.pages) {
            records.push_back(KernelPageRecord(sequence++, 1, page));
        }
        // The record's payload is the total lost by the ring buffer's own count. The case with 50
        // expects 3 + 50 written: the total stands in for the 7 marked on the page instead of
        // adding to it, and the line in the body still says 7.
        if (each.counters > 0) {
            records.push_back(MakeRecord(RecordFields{RECORD_KIND_LOSS, 1, 1, 1, 300, 301,
                                                      sequence, BASE_TIME + sequence},
                                         Bytes64(each.counters)));
        }
        ProgramResult run = FtraceOf(records);
        ASSERT_EQ(run.exitStatus, 0) << run.errors;
        std::vector<std::string> expected = each.lines;
        // CPU 0's event at 50000 ns follows both events of CPU 1. Where the case ends in a loss
        // line, that loss belongs to a page at 90000 ns, so the event goes before it: with three
        // lines it is inserted at index 2. Otherwise it goes at the end.
        size_t cpu0At = each.lines.back().rfind("CPU:", 0) == 0 ? expected.size() - 1
                                                                 : expected.size();
        expected.insert(expected.begin() + static_cast<long>(cpu0At),
                        "            bash-812     [000] .....     5.000050: tick: count=0");
        EXPECT_EQ(BodyLines(run.output), expected) << run.output;
        // Three events are in the buffer in every case, two of CPU 1 and one of CPU 0. Losses
        // change only the second number.
        EXPECT_NE(run.output.find("# entries-in-buffer/entries-written: 3/" +
                                  std::to_string(each.written) + "   #P:2\n"),
                  std::string::npos)
            << run.output;
    }
}

TEST_F(KelfmtFtrace, WhatTheLayoutCannotHoldIsLeftOutAndCounted)
{
    std::vector<std::string> records = Descriptions();
    records.push_back(UserRecord(4, "a user event"));
    records.push_back(GeneratedRecord(5, 1, 16));
    // This holds the same tick format but comes as a record of its own, with no page around it, so
    // it is counted as left out rather than printed.
    records.push_back(RawKernelRecord(6, EventData(TICK_ID, Bytes32(5))));
    records.push_back(
        KernelPageRecord(7, 0, KernelPageBytes(TRACE_START, PageEvent(0, Tick(812, 1)))));
    // A page whose commit word claims more than the page holds.
    std::string damaged = KernelPageBytes(TRACE_START, PageEvent(0, Tick(812, 2)));
    // The commit word follows the page's 8-byte time stamp, hence offset 8.
    PutWord64(damaged, 8, 60000);
    records.push_back(KernelPageRecord(8, 1, damaged));
    // With --keep-going the sound page of CPU 0 is still printed, while the exit status reports
    // the damaged one.
    ProgramResult run = FtraceOf(records, {"--keep-going"});
    EXPECT_EQ(run.exitStatus, 1) << run.errors; // the damaged page is bad input
    EXPECT_EQ(BodyLines(run.output),
              (std::vector<std::string>{
                  "            bash-812     [000] .....     5.000000: tick: count=1"}))
        << run.output;
    EXPECT_NE(run.errors.find("ftrace text: 1 kernel events of pages; left out: 1 user, "
                              "1 generated, 1 kernel events not in pages, 0 loss records, "
                              "1 pages not read"),
              std::string::npos)
        << run.errors;
}

TEST_F(KelfmtFtrace, FiltersSelectTheEventsTheHeaderCounts)
{
    std::vector<std::string> records = Descriptions();
    records.push_back(KernelPageRecord(
        4, 0,
        KernelPageBytes(TRACE_START, PageEvent(0, Tick(812, 1)) + PageEvent(10, Tick(813, 2)) +
                                         PageEvent(10, Tick(812, 3)))));
    ProgramResult run = FtraceOf(records, {"--pid", "812"});
    ASSERT_EQ(run.exitStatus, 0) << run.errors;
    // The tick of pid 813 is missing from both header numbers, so a filtered event does not pass
    // for a lost one. The last tick is 20 ns after the first, and both round to 5.000000.
    EXPECT_EQ(run.output,
              Header(2, 2, 1) +
                  "            bash-812     [000] .....     5.000000: tick: count=1\n"
                  "            bash-812     [000] .....     5.000000: tick: count=3\n");
}

TEST_F(KelfmtFtrace, OtherOutputsAndEventNamesDoNotGoWithIt)
{
    // The file exists and is well formed, so the refusals below come from the arguments and not
    // from reading it.
    WriteWholeFile("TRACEBUF.000", SyncSpoolFile({MakeBlock(Descriptions())}));
    // One case puts --event before --ftrace, so the clash must be found whichever option comes
    // first. The last gives no file to read.
    const std::vector<std::vector<std::string>> commandLines = {
        {"--ftrace", "--json", "TRACEBUF.000"},
        {"--ftrace", "--trace-dat", "out.dat", "TRACEBUF.000"},
        {"--event", "kernel", "--ftrace", "TRACEBUF.000"},
        {"--ftrace"},
    };
    for (const std::vector<std::string>& arguments : commandLines) {
        std::string shown;
        for (const std::string& argument : arguments) {
            shown += argument + " ";
        }
        SCOPED_TRACE(shown);
        ProgramResult run = Kelfmt(arguments);
        // A refused command line exits with 2, apart from the 1 given for bad input, and leaves
        // one line on standard error and nothing on standard output.
        EXPECT_EQ(run.exitStatus, 2) << run.errors;
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(Lines(run.errors).size(), 1u) << run.errors;
    }
    // The refusal has to come before the trace-cmd file is created, or a rejected command would
    // leave one behind.
    EXPECT_NE(access("out.dat", F_OK), 0);
}

} // namespace
