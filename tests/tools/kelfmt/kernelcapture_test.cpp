// The kernel's own pages: a private ftrace instance made by the test records context switches
// and wake-ups of a child; its pages, read from per_cpu/cpuN/trace_pipe_raw, go into a spool
// file with the formats, the page format and the names beside them, and kelfmt shows every event
// as the instance's own trace file shows it, in the same order; its --json of them is a sound
// timeline whose CPU lanes hold a slice for each stretch between the switches ftrace shows.
//
// With KELFMT_KEEP_CAPTURE=PATH a small spool file of the same (a page of each of a few CPUs)
// is also written to PATH: how the decoder fuzzer's seed of real pages was made.
#include "tests/support/files.h"
#include "tests/support/kerneltracing.h"
#include "tests/tools/kelfmt/kernelinstance.h"
#include "tests/tools/kelfmt/fixtures.h"
#include "tests/tools/kelfmt/kelfmtrun.h"
#include "tests/tools/kelfmt/kernelfixtures.h"
#include "tests/tools/kelfmt/kernelpagefixtures.h"
#include "tests/tools/kelfmt/timelinecheck.h"
#include "tracefile/record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// One line of an event as ftrace's trace file (without irq-info) or kelfmt shows it.
struct ShownEvent {
    std::string task;
    std::string pid;
    std::string cpu;
    long long microseconds;
    std::string rest; // "event: fields"
};

std::vector<ShownEvent> EventsShown(const std::string& text)
{
    static const std::regex line(R"(^\s*(.*)-(\d+)\s+\[(\d+)\]\s+(\d+)\.(\d{6}): (.*)$)");
    std::vector<ShownEvent> events;
    std::istringstream lines(text);
    std::string each;
    while (std::getline(lines, each)) {
        std::smatch match;
        // Header lines, and the lines of losses (ftrace's "CPU:N [LOST M EVENTS]", kelfmt's
        // " -- ") that stand between the events.
        if (each.empty() || each[0] == '#' || each.rfind("CPU:", 0) == 0 ||
            (each.find(" -- ") != std::string::npos && each.find(']') == std::string::npos)) {
            continue;
        }
        if (!std::regex_match(each, match, line)) {
            events.push_back(ShownEvent{"?", "?", "?", 0, each});
            continue;
        }
        events.push_back(ShownEvent{match[1], match[2], match[3],
                                    std::stoll(match[4]) * 1000000 + std::stoll(match[5]),
                                    match[6]});
    }
    return events;
}

using KelfmtKernelCapture = KelfmtTest;

TEST_F(KelfmtKernelCapture, PagesOfAPrivateInstanceShowAsItsTraceFileShowsThem)
{
    REQUIRE_KERNEL_TRACING();
    PrivateInstance instance("kelfmt-pages-" + std::to_string(getpid()));
    ASSERT_EQ(mkdir(instance.path.c_str(), 0755), 0) << instance.path << ": " << strerror(errno);
    const std::string& dir = instance.path;
    ASSERT_TRUE(WriteText(dir + "/tracing_on", "0"));
    ASSERT_TRUE(WriteText(dir + "/buffer_size_kb", "2048"));
    ASSERT_TRUE(WriteText(dir + "/options/irq-info", "0"));
    const char* events[] = {"sched_switch", "sched_wakeup"};
    for (const char* event : events) {
        ASSERT_TRUE(WriteText(dir + "/events/sched/" + event + "/enable", "1")) << event;
    }
    ASSERT_TRUE(WriteText(dir + "/tracing_on", "1"));
    SwitchWithAChild();
    ASSERT_TRUE(WriteText(dir + "/tracing_on", "0"));
    // The kernel's names change while other tracing goes on: a pid whose name changed while
    // ftrace's text was read may be shown either way.
    std::string namesBefore = ReadText(std::string(TRACEFS_DIR) + "/saved_cmdlines");
    std::string shownByFtrace = ReadText(dir + "/trace");
    std::string names = ReadText(std::string(TRACEFS_DIR) + "/saved_cmdlines");
    std::map<std::string, std::string> before = NamesByPid(namesBefore);
    std::map<std::string, std::string> after = NamesByPid(names);
    // Slots of the table are given to other pids all the time on a busy machine: a name may
    // have come and gone and come again between the two reads.
    bool namesChanged = namesBefore != names;

    std::vector<std::string> formats;
    for (const char* event : events) {
        formats.push_back(ReadText(dir + "/events/sched/" + event + "/format"));
    }
    std::string headerPage = ReadText(dir + "/events/header_page");
    std::vector<std::string> namePieces = NamePieces(names);
    std::vector<PageRead> pages = ReadInstancePages(dir);
    long cpus = sysconf(_SC_NPROCESSORS_CONF);
    size_t pageSize = static_cast<size_t>(getpagesize());
    ASSERT_GT(pages.size(), 0u) << "the instance recorded nothing";
    // A spool file of the formats, the page format, the clock (trace clock and wall clock
    // alike: kelfmt shows the trace clock's own times), the names and the pages; for a seed of
    // the fuzzer, only the first piece of the names and the first page of a few CPUs.
    auto spoolFile = [&](bool seed) {
        std::vector<std::string> records;
        uint64_t sequence = 0;
        for (const std::string& format : formats) {
            records.push_back(FormatRecordOf(sequence++, "sched", format));
        }
        records.push_back(PageFormatRecord(sequence++, headerPage));
        records.push_back(ClockRecord(sequence++, 0, 0));
        for (size_t i = 0; i < namePieces.size() && (!seed || i == 0); i++) {
            records.push_back(NamesRecord(sequence++, KERNEL_NAMES_COMMANDS, namePieces[i]));
        }
        std::vector<bool> taken(static_cast<size_t>(cpus), false);
        size_t kept = 0;
        for (const PageRead& page : pages) {
            if (seed && (taken[page.cpu] || kept == 4)) {
                continue;
            }
            taken[page.cpu] = true;
            kept++;
            records.push_back(KernelPageRecord(sequence++, page.cpu, page.bytes,
                                               static_cast<uint32_t>(pageSize)));
        }
        return PackedSyncSpoolFile(records);
    };
    WriteWholeFile("TRACEBUF.000", spoolFile(false));
    if (const char* keep = getenv("KELFMT_KEEP_CAPTURE")) {
        WriteWholeFile(keep, spoolFile(true));
    }

    ProgramResult run = Kelfmt({"TRACEBUF.000"});
    std::string refused;
    for (const std::string& line : Lines(run.output)) {
        if (line.find(" DAMAGED ") != std::string::npos) {
            refused += line + "\n";
        }
    }
    EXPECT_EQ(run.exitStatus, 0) << refused << run.errors;
    std::vector<ShownEvent> expected = EventsShown(shownByFtrace);
    std::vector<ShownEvent> shown = EventsShown(run.output);
    ASSERT_GT(expected.size(), 0u) << shownByFtrace;
    ASSERT_EQ(shown.size(), expected.size()) << run.errors;
    for (size_t i = 0; i < shown.size(); i++) {
        SCOPED_TRACE("event " + std::to_string(i));
        const ShownEvent& want = expected[i];
        const ShownEvent& got = shown[i];
        bool unknownOnOneSide = got.task == "<...>" || want.task == "<...>";
        if (before[want.pid] == after[want.pid] && (!unknownOnOneSide || !namesChanged)) {
            EXPECT_EQ(got.task, want.task);
        }
        EXPECT_EQ(got.pid, want.pid);
        EXPECT_EQ(got.cpu, want.cpu);
        EXPECT_EQ(got.rest, want.rest);
        // ftrace rounds the nanoseconds to the nearest microsecond; kelfmt cuts them off.
        EXPECT_LE(want.microseconds - got.microseconds, 1);
        EXPECT_GE(want.microseconds - got.microseconds, 0);
    }
    EXPECT_NE(run.errors.find("0 damaged"), std::string::npos) << run.errors;

    // The same as a timeline: each slice of a CPU's lane begins at a switch ftrace shows on
    // that CPU (its time in microseconds of the trace clock), named after the task switched
    // to, and lasts until the CPU's next switch.
    ProgramResult timeline = Kelfmt({"--json", "TRACEBUF.000"});
    EXPECT_EQ(timeline.exitStatus, 0) << timeline.errors;
    nlohmann::json document = nlohmann::json::parse(timeline.output, nullptr, false);
    ASSERT_FALSE(document.is_discarded());
    TimelineFacts facts = CheckTimeline(document);
    EXPECT_TRUE(facts.problems.empty()) << ProblemText(facts);
    struct SwitchShown {
        long long microseconds;
        std::string previous;
        std::string next;
        uint32_t nextPid;
    };
    std::map<uint16_t, std::vector<SwitchShown>> switches;
    static const std::regex nextTask(
        R"(^sched_switch: prev_comm=(.*) prev_pid=.* ==> next_comm=(.*) next_pid=(\d+) )");
    size_t wakeups = 0;
    for (const ShownEvent& event : expected) {
        std::smatch match;
        if (std::regex_search(event.rest, match, nextTask)) {
            switches[static_cast<uint16_t>(std::stoi(event.cpu))].push_back(
                SwitchShown{event.microseconds, match[1], match[2],
                            static_cast<uint32_t>(std::stoul(match[3]))});
        } else {
            wakeups++;
        }
    }
    ASSERT_FALSE(switches.empty()) << shownByFtrace;
    size_t slicesWanted = 0;
    for (const auto& cpu : switches) {
        slicesWanted += cpu.second.size() - 1;
    }
    EXPECT_GE(facts.slices.size(), slicesWanted);
    EXPECT_LE(facts.slices.size(), slicesWanted + switches.size()) << "one open slice a CPU";
    EXPECT_EQ(facts.instants, wakeups);
    for (const TimelineSlice& slice : facts.slices) {
        SCOPED_TRACE("slice " + slice.name + " on cpu " + std::to_string(slice.cpu));
        const std::vector<SwitchShown>& onCpu = switches[slice.cpu];
        size_t at = 0;
        while (at < onCpu.size() && std::fabs(slice.ts - onCpu[at].microseconds) > 1.0) {
            at++;
        }
        ASSERT_LT(at, onCpu.size()) << "no switch at " << slice.ts;
        EXPECT_EQ(slice.tid, onCpu[at].nextPid);
        // From the events' data, not the names: the name it was switched in under, or, when it
        // took a new one while it ran (an exec), the name it was switched out under.
        bool named = slice.name == onCpu[at].next ||
                     (at + 1 < onCpu.size() && slice.name == onCpu[at + 1].previous);
        EXPECT_TRUE(named) << slice.name << " switched in as " << onCpu[at].next;
        if (at + 1 < onCpu.size()) {
            EXPECT_NEAR(slice.ts + slice.dur, onCpu[at + 1].microseconds, 1.0);
        }
    }
}

} // namespace
