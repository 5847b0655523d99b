// A captured kernel trace, from keltrace kernel through a synchronous kelvard and /C to one
// combined file: `trace-cmd report` of the trace-cmd file kelfmt makes of it shows the same
// kernel events in the same order as kelfmt's own lines, line for line.
#include "tests/support/kerneltracing.h"
#include "tests/support/pingpong.h"
#include "tests/support/runprogram.h"
#include "tests/support/spoolingrun.h"
#include "tests/support/startprogram.h"
#include "tests/support/tempdir.h"
#include "tests/tools/kelfmt/kelfmtrun.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// What differs between the two by design, made the same: trace-cmd report pads the pid and
// the event name to columns of its own (kelfmt does not), so every run of blanks becomes
// one; and it rounds the time to the nearest microsecond where kelfmt cuts it, so the time is
// left out of the compared line and compared apart, within a microsecond. And the
// file holds one name per process, the last the trace gives it, where kelfmt names each event
// by the names known when it shows it: a process named or renamed while the trace ran (a
// program started by another one, a pid the kernel's table still knew by an older name) may
// have another name; the rest of its lines is the same.
struct ComparedLine {
    std::string text;   // the line without its time, blanks made one
    std::string comm;   // the task's name in it
    std::string rest;   // the text behind the name: "-PID [CPU] ..."
    long long seconds;  // its time
    long micros;
    bool sound;
};

ComparedLine Compared(const std::string& line)
{
    ComparedLine compared{"", "", "", 0, 0, false};
    for (char c : line) {
        if (c != ' ' || compared.text.empty() || compared.text.back() != ' ') {
            compared.text.push_back(c);
        }
    }
    size_t bracket = compared.text.find("] ");
    size_t dot = bracket == std::string::npos ? bracket : compared.text.find('.', bracket);
    size_t colon = dot == std::string::npos ? dot : compared.text.find(": ", dot);
    if (colon == std::string::npos || colon - dot != 7 ||
        sscanf(compared.text.c_str() + bracket + 2, "%lld.%ld", &compared.seconds,
               &compared.micros) != 2) {
        return compared;
    }
    compared.text.erase(bracket + 2, colon - bracket - 2);
    size_t dash = compared.text.rfind('-', bracket);
    if (dash == std::string::npos) {
        return compared;
    }
    compared.comm = compared.text.substr(0, dash);
    compared.rest = compared.text.substr(dash);
    compared.sound = true;
    return compared;
}

// "[CPU]" of a compared line.
std::string CpuOf(const ComparedLine& line)
{
    size_t open = line.rest.find(" [");
    return open == std::string::npos ? std::string() : line.rest.substr(open, 6);
}

// The pid of a compared line: the digits after the dash.
std::string PidOf(const ComparedLine& line)
{
    size_t end = line.rest.find(' ');
    return line.rest.substr(1, end == std::string::npos ? end : end - 1);
}

long long NumberAfter(const std::string& text, const std::string& label)
{
    size_t at = text.find(label);
    return at == std::string::npos ? -1 : atoll(text.c_str() + at + label.size());
}

class TraceDatOfACapture : public SpoolingRunTest {
protected:
    void SetUp() override
    {
        REQUIRE_KERNEL_TRACING();
        SpoolingRunTest::SetUp();
    }
};

TEST_F(TraceDatOfACapture, TraceCmdReportShowsWhatKelfmtShowsLineForLine)
{
    ScopedTempCwd runDirectory;
    StartedProgram spooler;
    StartProgram(spooler, StagedProgram("kelvard"), {"/B4096", "/F8", "/Q"});
    ASSERT_NO_FATAL_FAILURE(AwaitSynchronousReader(spooler.pid));
    StartedProgram keltrace;
    StartProgram(keltrace, StagedProgram("keltrace"),
                 {"kernel", "-e", "sched", "-e", "task", "-e", "signal", "--seconds", "1"});
    std::string started = ReadLine(keltrace);
    ASSERT_EQ(started.rfind("keltrace: reading kernel events ", 0), 0u) << started;
    pid_t child = PingPong(1000);
    ASSERT_GT(child, 0);
    std::string summary;
    ASSERT_EQ(FinishProgram(keltrace, &summary), 0) << summary;
    StopWithKelhalt();
    std::string rest;
    ASSERT_EQ(FinishProgram(spooler, &rest), 0) << rest;
    ProgramResult combine = RunProgram(StagedProgram("kelvard"), {"/C"});
    ASSERT_EQ(combine.exitStatus, 0) << combine.output;

    ProgramResult made =
        RunProgram(StagedProgram("kelfmt"), {"--trace-dat", "trace.dat", "TRACEBUF.TRC"});
    ASSERT_EQ(made.exitStatus, 0) << made.errors;
    long long pagesIn = NumberAfter(made.errors, "trace-cmd file trace.dat: ");
    EXPECT_GT(pagesIn, 0) << made.errors;
    EXPECT_NE(made.errors.find("loss records, 0 pages\n"), std::string::npos) << made.errors;

    ProgramResult shown = RunProgram(StagedProgram("kelfmt"), {"-e", "kernel", "TRACEBUF.TRC"});
    ASSERT_EQ(shown.exitStatus, 0) << shown.errors;
    // -N: no plugins, so that every event is printed by its own format, as kelfmt prints it
    // (trace-cmd's plugins print some of the sched events in short forms of their own).
    ProgramResult report = RunProgram("/usr/bin/trace-cmd", {"report", "-N", "trace.dat"});
    ASSERT_EQ(report.exitStatus, 0) << report.errors;
    EXPECT_EQ(report.errors, "") << "no warning about the file";

    // kelfmt's notices of the kernel's missed events and trace-cmd's are each tool's own words;
    // the "cpus=N" line heads trace-cmd's report alone.
    std::vector<ComparedLine> kelfmtLines;
    for (const std::string& line : Lines(shown.output)) {
        if (line.find(" -- ") == std::string::npos && !line.empty()) {
            kelfmtLines.push_back(Compared(line));
        }
    }
    std::vector<ComparedLine> reportLines;
    for (const std::string& line : Lines(report.output)) {
        if (line.rfind("cpus=", 0) != 0 && line.find("EVENTS DROPPED]") == std::string::npos &&
            !line.empty()) {
            reportLines.push_back(Compared(line));
        }
    }
    ASSERT_GT(kelfmtLines.size(), 2000u) << "the ping-pong switched 2000 times";
    ASSERT_EQ(reportLines.size(), kelfmtLines.size());
    // kelfmt merges the CPUs as it reads, and an event read after a later one was shown comes
    // behind it (its summary counts them); trace-cmd merges the whole file by time. Where
    // kelfmt had such seams the lines are compared CPU by CPU, each CPU's in its order;
    // otherwise in the order of all.
    bool seams = shown.errors.find(" kernel events came after a later one was shown") !=
                 std::string::npos;
    std::map<std::string, std::vector<size_t>> oursByCpu;
    std::map<std::string, std::vector<size_t>> theirsByCpu;
    for (size_t i = 0; i < kelfmtLines.size(); i++) {
        ASSERT_TRUE(kelfmtLines[i].sound) << i << ": " << kelfmtLines[i].text;
        ASSERT_TRUE(reportLines[i].sound) << i << ": " << reportLines[i].text;
        std::string ourCpu = seams ? CpuOf(kelfmtLines[i]) : "all";
        std::string theirCpu = seams ? CpuOf(reportLines[i]) : "all";
        oursByCpu[ourCpu].push_back(i);
        theirsByCpu[theirCpu].push_back(i);
    }
    ASSERT_EQ(oursByCpu.size(), theirsByCpu.size());
    // A trace-cmd file holds one name per pid, kelfmt names a task by the time of each line:
    // a task that was renamed during the trace (a child that exec'd) may show either name. A
    // pid that kelfmt shows under one name only must be shown under that name by trace-cmd.
    std::map<std::string, std::set<std::string>> namesByPid;
    for (const ComparedLine& line : kelfmtLines) {
        namesByPid[PidOf(line)].insert(line.comm);
    }
    size_t otherNames = 0;
    size_t namedOnce = 0;
    for (const auto& [cpu, ours] : oursByCpu) {
        const std::vector<size_t>& theirs = theirsByCpu[cpu];
        ASSERT_EQ(theirs.size(), ours.size()) << "cpu " << cpu;
        for (size_t n = 0; n < ours.size(); n++) {
            const ComparedLine& our = kelfmtLines[ours[n]];
            const ComparedLine& their = reportLines[theirs[n]];
            ASSERT_EQ(their.rest, our.rest) << "cpu " << cpu << " line " << n;
            if (namesByPid[PidOf(our)].size() == 1) {
                namedOnce++;
                otherNames += their.comm != our.comm ? 1 : 0;
                EXPECT_EQ(their.comm, our.comm) << "cpu " << cpu << " line " << n;
            }
            long long ourMicros = our.seconds * 1000000 + our.micros;
            long long theirMicros = their.seconds * 1000000 + their.micros;
            ASSERT_TRUE(theirMicros == ourMicros || theirMicros == ourMicros + 1)
                << "cpu " << cpu << " line " << n << ": " << our.seconds << "." << our.micros
                << " and " << their.seconds << "." << their.micros;
        }
    }
    EXPECT_EQ(otherNames, 0u) << "of " << namedOnce << " lines of tasks named once";
    EXPECT_GT(namedOnce, kelfmtLines.size() / 2) << "the ping-pong's tasks keep their names";
}

} // namespace
