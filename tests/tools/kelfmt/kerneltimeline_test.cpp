// --json of kernel pages as a timeline: each event on its own task at its own time under its
// own name, the tasks named by metadata, sched_switch as slices on lanes of the CPUs, on pages
// made in memory.
#include "tests/support/files.h"
#include "tests/tools/kelfmt/fixtures.h"
#include "tests/tools/kelfmt/kelfmtrun.h"
#include "tests/tools/kelfmt/kernelfixtures.h"
#include "tests/tools/kelfmt/kernelpagefixtures.h"
#include "tests/tools/kelfmt/timelinecheck.h"
#include "tracefile/record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

constexpr uint16_t TICK_ID = 700;
constexpr uint16_t SWITCH_ID = 701;
constexpr uint64_t TRACE_START = 5000000000ull;
constexpr uint64_t WALL_START = EVENT_TIME;

std::string Field(const std::string& declaration, int offset, int size, int isSigned)
{
    return "\tfield:" + declaration + ";\toffset:" + std::to_string(offset) +
           ";\tsize:" + std::to_string(size) + ";\tsigned:" + std::to_string(isSigned) + ";\n";
}

std::string TickFormatRecord(uint64_t sequence)
{
    return KernelFormatRecord(sequence,
                              FormatText("tick", TICK_ID, Field("int count", 8, 4, 1),
                                         "\"count=%d\", REC->count"),
                              TICK_ID);
}

// sched_switch as the kernel lays it out (prev_state printed as a number). Without
// `withNextPid` the format lacks next_pid, so no lane can be made from it.
std::string SwitchFormatRecord(uint64_t sequence, bool withNextPid = true)
{
    std::string fields = Field("char prev_comm[16]", 8, 16, 0) + Field("pid_t prev_pid", 24, 4, 1) +
                         Field("int prev_prio", 28, 4, 1) + Field("long prev_state", 32, 8, 1) +
                         Field("char next_comm[16]", 40, 16, 0) +
                         Field(withNextPid ? "pid_t next_pid" : "pid_t next_tid", 56, 4, 1) +
                         Field("int next_prio", 60, 4, 1);
    std::string next = withNextPid ? "next_pid" : "next_tid";
    return KernelFormatRecord(
        sequence,
        FormatText("sched_switch", SWITCH_ID, fields,
                   "\"prev_comm=%s prev_pid=%d prev_prio=%d prev_state=%ld ==> next_comm=%s "
                   "next_pid=%d next_prio=%d\", REC->prev_comm, REC->prev_pid, REC->prev_prio, "
                   "REC->prev_state, REC->next_comm, REC->" +
                       next + ", REC->next_prio"),
        SWITCH_ID, 8, "sched");
}

std::string Tick(uint32_t pid, int32_t count)
{
    return Bytes16(TICK_ID) + std::string(2, '\0') + Bytes32(pid) +
           Bytes32(static_cast<uint32_t>(count));
}

std::string Comm(const std::string& name)
{
    std::string field = name.substr(0, 15);
    return field + std::string(16 - field.size(), '\0');
}

// A switch from `prev` to `next`, recorded by the task it switches from.
std::string Switch(const std::string& prevComm, uint32_t prevPid, const std::string& nextComm,
                   uint32_t nextPid)
{
    return Bytes16(SWITCH_ID) + std::string(2, '\0') + Bytes32(prevPid) + Comm(prevComm) +
           Bytes32(prevPid) + Bytes32(120) + Bytes64(0) + Comm(nextComm) + Bytes32(nextPid) +
           Bytes32(120);
}

// The formats, page format, clock and names: bash is process 812, its thread worker 813.
std::vector<std::string> Descriptions(bool switchWithNextPid = true)
{
    return {TickFormatRecord(0), SwitchFormatRecord(1, switchWithNextPid), PageFormatRecord(2),
            ClockRecord(3, TRACE_START, WALL_START),
            NamesRecord(4, KERNEL_NAMES_COMMANDS, "812 bash\n813 worker\n901 make\n"),
            NamesRecord(5, KERNEL_NAMES_THREAD_GROUPS, "812 812\n813 812\n901 901\n")};
}

std::string SpoolFileOf(std::vector<std::string> records, const std::vector<std::string>& pages)
{
    records.insert(records.end(), pages.begin(), pages.end());
    return SyncSpoolFile({MakeBlock(records)});
}

// Two CPUs: CPU 0 runs bash, make, worker, then idles; CPU 1 idles, then runs bash.
std::vector<std::string> TwoCpuPages()
{
    std::string cpu0 = PageEvent(1000, Switch("bash", 812, "make", 901)) +   // 1000
                       PageEvent(500, Tick(901, 1)) +                         // 1500
                       PageEvent(2000, Switch("make", 901, "worker", 813)) +  // 3500
                       PageEvent(1000, Tick(813, 2)) +                        // 4500
                       PageEvent(250, Switch("worker", 813, "swapper/0", 0)) + // 4750
                       PageEvent(5000, Tick(0, 3));                           // 9750
    std::string cpu1 = PageEvent(0, Switch("swapper/1", 0, "bash", 812)) +  // 100
                       PageEvent(7000, Tick(812, 4));                         // 7100
    return {KernelPageRecord(6, 0, KernelPageBytes(TRACE_START, cpu0)),
            KernelPageRecord(7, 1, KernelPageBytes(TRACE_START + 100, cpu1))};
}

json JsonOf(const ProgramResult& run)
{
    json document = json::parse(run.output, nullptr, false);
    EXPECT_FALSE(document.is_discarded()) << run.output;
    return document;
}

// The first event of phase `phase` named `name` on `pid`/`tid`, or null.
const json* Find(const json& document, const std::string& phase, const std::string& name,
                 uint32_t pid, uint32_t tid)
{
    for (const json& event : document["traceEvents"]) {
        if (event.value("ph", "") == phase && event.value("name", "") == name &&
            event.value("pid", 0u) == pid && event.value("tid", 0u) == tid) {
            return &event;
        }
    }
    return nullptr;
}

// Microseconds since 1970 of trace clock time TRACE_START + `offset`, as JSON's doubles hold them.
double Microseconds(uint64_t offset)
{
    return static_cast<double>(WALL_START + offset) / 1000.0;
}

using KelfmtKernelTimeline = KelfmtTest;

TEST_F(KelfmtKernelTimeline, SwitchesBecomeSlicesOnCpuLanesNamedAfterTheirTasks)
{
    WriteWholeFile("TRACEBUF.000", SpoolFileOf(Descriptions(), TwoCpuPages()));
    ProgramResult run = Kelfmt({"--json", "TRACEBUF.000"});
    EXPECT_EQ(run.exitStatus, 0) << run.errors;
    json document = JsonOf(run);
    TimelineFacts facts = CheckTimeline(document);
    EXPECT_TRUE(facts.problems.empty()) << ProblemText(facts) << run.output;
    struct Expected {
        uint16_t cpu;
        const char* name;
        uint32_t tid;
        uint64_t start; // trace clock nanoseconds after TRACE_START
        uint64_t end;
    };
    // The stretch before a CPU's first switch has no known beginning: bash on CPU 0 and the
    // idle task on CPU 1 are not shown. The last runs up to the CPU's latest event, written at the end.
    const Expected expected[] = {
        {0, "make", 901, 1000, 3500},
        {0, "worker", 813, 3500, 4750},
        {0, "swapper/0", 0, 4750, 9750},
        {1, "bash", 812, 100, 7100},
    };
    ASSERT_EQ(facts.slices.size(), std::size(expected)) << run.output;
    for (size_t i = 0; i < facts.slices.size(); i++) {
        SCOPED_TRACE(expected[i].name);
        const TimelineSlice& slice = facts.slices[i];
        EXPECT_EQ(slice.cpu, expected[i].cpu);
        EXPECT_EQ(slice.name, expected[i].name);
        EXPECT_EQ(slice.tid, expected[i].tid);
        // Within the quarter of a microsecond a double holds at times since 1970.
        EXPECT_NEAR(slice.ts, Microseconds(expected[i].start), 0.25);
        EXPECT_NEAR(slice.dur, (expected[i].end - expected[i].start) / 1000.0, 0.25);
    }
    // Where one slice ends the next begins, to the bit, as a viewer adds them up.
    EXPECT_EQ(facts.slices[0].ts + facts.slices[0].dur, facts.slices[1].ts);
    EXPECT_EQ(facts.slices[1].ts + facts.slices[1].dur, facts.slices[2].ts);
    for (uint32_t cpu : {0u, 1u}) {
        const json* lane = Find(document, "M", "thread_name", LANE_PID, LANE_PID + 1 + cpu);
        ASSERT_NE(lane, nullptr) << cpu;
        EXPECT_EQ((*lane)["args"].value("name", ""), "CPU " + std::to_string(cpu));
    }
    const json* lanes = Find(document, "M", "process_name", LANE_PID, LANE_PID);
    ASSERT_NE(lanes, nullptr);
    EXPECT_EQ((*lanes)["args"].value("name", ""), "CPUs");
}

// units/1024 microseconds as the shortest exact decimal, by long division.
std::string ExactMicroseconds(uint64_t units)
{
    std::string text = std::to_string(units >> 10);
    uint64_t rest = units & 1023;
    if (rest != 0) {
        text += '.';
    }
    while (rest != 0) {
        rest *= 10;
        text += static_cast<char>('0' + rest / 1024);
        rest %= 1024;
    }
    return text;
}

// Wall-clock nanoseconds in 1/1024 microseconds, down to the finest grid a double holds
// whole at that size (at most 1/1024).
uint64_t SliceUnits(uint64_t nanoseconds)
{
    uint64_t units = static_cast<uint64_t>(static_cast<unsigned __int128>(nanoseconds) * 1024 / 1000);
    uint64_t whole = units >> 10;
    int bits = whole == 0 ? 0 : 64 - __builtin_clzll(whole);
    int fraction = std::min(10, std::max(0, 53 - bits));
    uint64_t step = uint64_t{1} << (10 - fraction);
    return units / step * step;
}

TEST_F(KelfmtKernelTimeline, SliceTimesAreWrittenExactlyAtEveryFractionTheirSizeAllows)
{
    // Switches a microsecond and a little more apart, so that their nanoseconds go through all
    // 1000 of a microsecond: near 1970 each is written to the 1/1024 it falls in (1000 of the
    // 1024), at today's dates to the quarters a double holds there.
    struct Case {
        const char* what;
        uint64_t wallStart;
        size_t fractions; // distinct fractions of the slices' ts
    };
    const Case cases[] = {{"a second after 1970", 1000000000ull, 1000},
                          {"today", WALL_START, 4}};
    const int switches = 1100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> records = Descriptions();
        records[3] = ClockRecord(3, TRACE_START, c.wallStart);
        std::vector<uint64_t> times;
        std::vector<std::string> pages;
        std::string entries;
        uint64_t pageStart = 0;
        for (int i = 0; i < switches; i++) {
            uint64_t time = 1000 + static_cast<uint64_t>(i) * 1000 + (static_cast<uint64_t>(i) * 1000 + 1023) / 1024;
            bool toMake = i % 2 == 0;
            std::string event = toMake ? Switch("bash", 812, "make", 901)
                                       : Switch("make", 901, "bash", 812);
            if (entries.empty()) {
                pageStart = time;
            }
            entries += PageEvent(static_cast<uint32_t>(time - (times.empty() || entries.empty()
                                                                   ? pageStart
                                                                   : times.back())),
                                 event);
            times.push_back(time);
            if (entries.size() > 3900 || i + 1 == switches) {
                pages.push_back(KernelPageRecord(10 + pages.size(), 0,
                                                 KernelPageBytes(TRACE_START + pageStart, entries)));
                entries.clear();
            }
        }
        records.insert(records.end(), pages.begin(), pages.end());
        WriteWholeFile("TRACEBUF.000", PackedSyncSpoolFile(records));
        ProgramResult run = Kelfmt({"--json", "TRACEBUF.000"});
        ASSERT_EQ(run.exitStatus, 0) << run.errors;
        // The slices' ts and dur as written, line by line.
        std::vector<std::pair<std::string, std::string>> written;
        size_t at = 0;
        while ((at = run.output.find("\"ph\":\"X\"", at)) != std::string::npos) {
            size_t ts = run.output.find("\"ts\":", at) + 5;
            size_t comma = run.output.find(',', ts);
            size_t dur = run.output.find("\"dur\":", at) + 6;
            size_t end = run.output.find(',', dur);
            written.emplace_back(run.output.substr(ts, comma - ts), run.output.substr(dur, end - dur));
            at = end;
        }
        ASSERT_EQ(written.size(), static_cast<size_t>(switches - 1));
        std::set<uint64_t> fractions;
        for (size_t i = 0; i + 1 < times.size(); i++) {
            uint64_t start = SliceUnits(c.wallStart + times[i]);
            uint64_t end = SliceUnits(c.wallStart + times[i + 1]);
            fractions.insert(start & 1023);
            ASSERT_EQ(written[i].first, ExactMicroseconds(start)) << "slice " << i;
            ASSERT_EQ(written[i].second, ExactMicroseconds(end - start)) << "slice " << i;
            // Read back as a viewer does: exact, and ending where the next begins.
            EXPECT_EQ(std::stod(written[i].first), static_cast<double>(start) / 1024);
        }
        EXPECT_EQ(fractions.size(), c.fractions);
    }
}

TEST_F(KelfmtKernelTimeline, OtherEventsAreInstantsOnTheirOwnTaskAtTheirOwnTime)
{
    WriteWholeFile("TRACEBUF.000", SpoolFileOf(Descriptions(), TwoCpuPages()));
    ProgramResult run = Kelfmt({"--json", "TRACEBUF.000"});
    EXPECT_EQ(run.exitStatus, 0) << run.errors;
    json document = JsonOf(run);
    TimelineFacts facts = CheckTimeline(document);
    EXPECT_TRUE(facts.problems.empty()) << ProblemText(facts);
    EXPECT_EQ(facts.instants, 4u) << run.output;
    struct Expected {
        uint32_t pid;
        uint32_t tid;
        const char* thread;
        const char* process;
        uint64_t time;
        int count;
    };
    // The worker thread sits in bash's process, which is named after its leader.
    const Expected expected[] = {
        {901, 901, "make", "make", 1500, 1},
        {812, 813, "worker", "bash", 4500, 2},
        {0, 0, "<idle>", "<idle>", 9750, 3},
        {812, 812, "bash", "bash", 7100, 4},
    };
    for (const Expected& want : expected) {
        SCOPED_TRACE(want.thread);
        const json* tick = Find(document, "i", "tick", want.pid, want.tid);
        ASSERT_NE(tick, nullptr) << run.output;
        EXPECT_EQ(tick->value("cat", ""), "sample");
        EXPECT_EQ(tick->value("s", ""), "t");
        EXPECT_NEAR(tick->value("ts", 0.0), Microseconds(want.time), 0.5);
        EXPECT_EQ((*tick)["args"].value("fields", ""), "count=" + std::to_string(want.count));
        EXPECT_EQ((*tick)["args"].value("event", ""), "sample:tick");
        const json* thread = Find(document, "M", "thread_name", want.pid, want.tid);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ((*thread)["args"].value("name", ""), want.thread);
        bool processNamed = false;
        for (const json& event : document["traceEvents"]) {
            if (event.value("ph", "") == "M" && event.value("name", "") == "process_name" &&
                event.value("pid", 0u) == want.pid) {
                EXPECT_EQ(event["args"].value("name", ""), want.process);
                processNamed = true;
            }
        }
        EXPECT_TRUE(processNamed);
    }
    // Each task named once.
    size_t threadNames = 0;
    for (const json& event : document["traceEvents"]) {
        threadNames += event.value("name", "") == "thread_name" &&
                       event.value("pid", 0u) != LANE_PID;
    }
    EXPECT_EQ(threadNames, 4u) << run.output;
}

TEST_F(KelfmtKernelTimeline, SwitchesThatCannotMakeALaneStayInstants)
{
    // A switch whose data stops before next_pid, and a kernel whose switch has no next_pid:
    // each shown as an instant, nothing made up, the document still sound.
    struct Case {
        const char* what;
        bool formatHasNextPid;
        std::string data;
    };
    std::string whole = Switch("bash", 812, "make", 901);
    const Case cases[] = {
        {"data cut before next_pid", true, whole.substr(0, 50)},
        {"format without next_pid", false, whole},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        WriteWholeFile("TRACEBUF.000",
                       SpoolFileOf(Descriptions(each.formatHasNextPid),
                                   {KernelPageRecord(6, 0,
                                                     KernelPageBytes(TRACE_START,
                                                                     PageEvent(10, each.data) +
                                                                         PageEvent(10, each.data)))}));
        ProgramResult run = Kelfmt({"--json", "TRACEBUF.000"});
        json document = JsonOf(run);
        TimelineFacts facts = CheckTimeline(document);
        EXPECT_TRUE(facts.problems.empty()) << ProblemText(facts);
        EXPECT_EQ(facts.slices.size(), 0u) << run.output;
        EXPECT_EQ(facts.instants, 2u) << run.output;
        EXPECT_NE(Find(document, "i", "sched_switch", 812, 812), nullptr) << run.output;
    }
}

TEST_F(KelfmtKernelTimeline, AStretchWhoseSwitchesDoNotMeetIsLeftOut)
{
    // bash runs from 1000 to 2000 on CPU 0 in each case; what stands between the switch to it
    // and the next decides whether the stretch is known.
    struct Case {
        const char* what;
        std::vector<std::string> pages;
        size_t slices; // bash's, then make's from 3000 up to the tick at 4000
    };
    std::string toBash = PageEvent(1000, Switch("swapper/0", 0, "bash", 812));
    std::string fromBash = PageEvent(0, Switch("bash", 812, "make", 901));
    std::string fromOther = PageEvent(0, Switch("cc1", 950, "make", 901));
    std::string tick = PageEvent(1000, Tick(901, 1));
    const Case cases[] = {
        {"the switches meet", {KernelPageRecord(6, 0, KernelPageBytes(TRACE_START, toBash)),
                               KernelPageRecord(7, 0, KernelPageBytes(TRACE_START + 2000,
                                                                      fromBash + tick))},
         2},
        {"the switch from another task: those between were lost",
         {KernelPageRecord(6, 0, KernelPageBytes(TRACE_START, toBash)),
          KernelPageRecord(7, 0, KernelPageBytes(TRACE_START + 2000, fromOther + tick))},
         1},
        // The kernel missed events between the pages: bash may have run for a moment only.
        {"events missed between them",
         {KernelPageRecord(6, 0, KernelPageBytes(TRACE_START, toBash)),
          KernelPageRecord(7, 0,
                           KernelPageBytes(TRACE_START + 2000, fromBash + tick,
                                           PAGE_MISSED | PAGE_MISSED_STORED, 4))},
         1},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        WriteWholeFile("TRACEBUF.000", SpoolFileOf(Descriptions(), each.pages));
        ProgramResult run = Kelfmt({"--json", "TRACEBUF.000"});
        EXPECT_EQ(run.exitStatus, 0) << run.errors;
        TimelineFacts facts = CheckTimeline(JsonOf(run));
        EXPECT_TRUE(facts.problems.empty()) << ProblemText(facts);
        ASSERT_EQ(facts.slices.size(), each.slices) << run.output;
        if (each.slices == 2) {
            EXPECT_EQ(facts.slices[0].name, "bash");
            EXPECT_NEAR(facts.slices[0].dur, 1.0, 0.25);
        }
        EXPECT_EQ(facts.slices.back().name, "make");
        EXPECT_NEAR(facts.slices.back().ts, Microseconds(2000), 0.5);
        EXPECT_NEAR(facts.slices.back().dur, 1.0, 0.25);
    }
}

TEST_F(KelfmtKernelTimeline, TheFiltersChooseTheEventsAndLossStaysGlobal)
{
    // A page with missed events before it: the loss is a global instant; --pid keeps the
    // instants of one task and the switches it recorded.
    std::vector<std::string> pages = TwoCpuPages();
    pages.push_back(KernelPageRecord(
        8, 1,
        KernelPageBytes(TRACE_START + 20000, PageEvent(0, Tick(901, 5)),
                        PAGE_MISSED | PAGE_MISSED_STORED, 3)));
    WriteWholeFile("TRACEBUF.000", SpoolFileOf(Descriptions(), pages));
    ProgramResult run = Kelfmt({"--json", "--pid", "901", "TRACEBUF.000"});
    EXPECT_EQ(run.exitStatus, 0) << run.errors;
    json document = JsonOf(run);
    TimelineFacts facts = CheckTimeline(document);
    EXPECT_TRUE(facts.problems.empty()) << ProblemText(facts);
    EXPECT_EQ(facts.instants, 2u) << run.output;
    bool lossShown = false;
    for (const json& event : document["traceEvents"]) {
        if (event.value("name", "") == "kernel events lost") {
            EXPECT_EQ(event.value("s", ""), "g");
            EXPECT_EQ(event["args"].value("count", 0), 3);
            lossShown = true;
        }
        EXPECT_NE(event.value("pid", 0u), 812u) << "another task's event: " << event.dump();
    }
    EXPECT_TRUE(lossShown) << run.output;
    // Who ran last on a CPU is not known when other tasks' switches are not selected.
    EXPECT_TRUE(facts.slices.empty()) << run.output;
}

} // namespace
