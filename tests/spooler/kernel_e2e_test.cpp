// The main job end to end: the kernel's sched_switch tracepoint read by keltrace kernel while a
// known workload switches context, spooled by kelvard in both modes, combined and formatted.
// Every event keltrace read is shown by kelfmt from the pages written or counted as lost, the
// lines name processes that ran, and each CPU's events come in time order.
#include "tests/support/files.h"
#include "tests/support/kerneltracing.h"
#include "tests/support/pingpong.h"
#include "tests/support/runprogram.h"
#include "tests/support/spoolingrun.h"
#include "tests/support/startprogram.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The number behind `label` in `text`, or -1.
long long NumberAfter(const std::string& text, const std::string& label)
{
    size_t at = text.find(label);
    return at == std::string::npos ? -1 : atoll(text.c_str() + at + label.size());
}

// One sched_switch line of kelfmt: "comm-pid [cpu] seconds.micros: sched_switch: fields".
struct SwitchLine {
    bool sound;
    long pid;
    int cpu;
    long long seconds;
    long micros;
    std::string fields;
};

SwitchLine ParseSwitchLine(const std::string& line)
{
    SwitchLine parsed{false, 0, 0, 0, 0, ""};
    size_t bracket = line.find(" [");
    size_t dash = line.rfind('-', bracket);
    size_t marker = line.find(": sched_switch: ");
    if (bracket == std::string::npos || dash == std::string::npos || marker == std::string::npos ||
        sscanf(line.c_str() + bracket, " [%d] %lld.%ld", &parsed.cpu, &parsed.seconds,
               &parsed.micros) != 3) {
        return parsed;
    }
    parsed.pid = atol(line.c_str() + dash + 1);
    parsed.fields = line.substr(marker + 16);
    parsed.sound = true;
    return parsed;
}

bool KeltraceInstanceExists(pid_t pid)
{
    std::string path = std::string(TRACEFS_DIR) + "/instances/keltrace-" + std::to_string(pid);
    return access(path.c_str(), F_OK) == 0;
}

// Waits until the spooler took what is in the area (asynchronous mode); false after 20 s.
bool AreaTaken()
{
    for (int attempt = 0; attempt < 2000; attempt++) {
        ProgramResult status = Keltrace({"status"});
        if (NumberAfter(status.output, "records in area: ") == 0) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

struct ModeCase {
    const char* what;
    std::vector<std::string> spooler;
    bool synchronous;
};

class KernelSpooling : public SpoolingRunTest {
protected:
    void SetUp() override
    {
        REQUIRE_KERNEL_TRACING();
        SpoolingRunTest::SetUp();
    }
};

TEST_F(KernelSpooling, EveryEventWrittenIsShownOrCountedAsLostInBothModes)
{
    const ModeCase cases[] = {
        {"synchronous", {"/B4096", "/F8", "/Q"}, true},
        {"asynchronous", {"/T20", "/F500", "/Q"}, false},
    };
    for (const ModeCase& mode : cases) {
        SCOPED_TRACE(mode.what);
        ScopedTempCwd runDirectory;
        StartedProgram spooler;
        StartProgram(spooler, StagedProgram("kelvard"), mode.spooler);
        if (mode.synchronous) {
            ASSERT_NO_FATAL_FAILURE(AwaitSynchronousReader(spooler.pid));
        }
        StartedProgram keltrace;
        StartProgram(keltrace, StagedProgram("keltrace"),
                     {"kernel", "-e", "sched:sched_switch", "--seconds", "1"});
        ASSERT_EQ(ReadLine(keltrace), "keltrace: reading kernel events sched:sched_switch");
        pid_t keltracePid = keltrace.pid;
        pid_t child = PingPong(2000);
        ASSERT_GT(child, 0);
        std::string summary;
        ASSERT_EQ(FinishProgram(keltrace, &summary), 0) << summary;
        EXPECT_FALSE(KeltraceInstanceExists(keltracePid)) << "the instance is removed";
        long long eventsRead = NumberAfter(summary, "keltrace: read ");
        long long written = NumberAfter(summary, " events, wrote ");
        long long kernelLost = NumberAfter(summary, "kernel lost ");
        ASSERT_GE(eventsRead + kernelLost, 4000) << summary;
        ASSERT_GT(written, 0) << summary;
        EXPECT_LT(written, eventsRead) << "a record holds a page of events: " << summary;
        if (!mode.synchronous) {
            ASSERT_TRUE(AreaTaken()) << "the spooler copies the area";
        }
        StopWithKelhalt();
        std::string rest;
        ASSERT_EQ(FinishProgram(spooler, &rest), 0) << rest;
        ProgramResult combine = RunProgram(StagedProgram("kelvard"), {"/C"});
        ASSERT_EQ(combine.exitStatus, 0) << combine.output;

        ProgramResult format = RunProgram(StagedProgram("kelfmt"), {"--stats", "TRACEBUF.TRC"});
        ASSERT_EQ(format.exitStatus, 0) << format.errors;
        long long shown = NumberAfter(format.errors, "events shown: ");
        long long lost = NumberAfter(format.errors, "events lost: ");
        long long formats = NumberAfter(format.errors, "kernel event formats: ");
        long long kernelShown = NumberAfter(format.errors, "  kernel: ");
        long long pages = NumberAfter(format.errors, "kernel pages: ");
        long long eventsInPages = NumberAfter(format.errors, " read (");
        // On a busy machine a second of every CPU's context switches can be more than the ring
        // of spool files holds: the files re-used took the earliest records with them, which
        // the summary counts apart from the losses.
        long long earlier = NumberAfter(format.errors, "trace begins at record ");
        earlier = earlier < 0 ? 0 : earlier;
        ASSERT_GE(shown, 0) << format.errors;
        EXPECT_GT(formats, 0) << format.errors;
        EXPECT_GT(pages, 0) << format.errors;
        EXPECT_LE(pages + formats, written) << format.errors << summary;
        // Every event keltrace read is in a page kelfmt shows, unless the page was among the
        // records the facility lost or the spool files re-used; the kernel's own loss is
        // reported per CPU.
        EXPECT_EQ(eventsInPages, kernelShown) << format.errors;
        if (lost == 0 && earlier == 0) {
            EXPECT_EQ(kernelShown, eventsRead) << format.errors << summary;
        } else {
            EXPECT_LT(kernelShown, eventsRead) << format.errors << summary;
        }
        EXPECT_NE(format.errors.find(" damaged, 0 without a page format"), std::string::npos)
            << format.errors;
        EXPECT_NE(format.errors.find("kernel pages: " + std::to_string(pages) + " read (" +
                                     std::to_string(eventsInPages) + " events), 0 damaged"),
                  std::string::npos) << format.errors;
        // A quiet machine's second of context switches is kept whole; a busy one may outrun
        // the spooler (a sanitizer's build above all), which the counts above account for.
        if (mode.synchronous && written < 100000) {
            EXPECT_EQ(lost, 0) << "the blocks keep pace with this load" << format.errors
                               << summary;
        }

        std::map<int, std::pair<long long, long>> lastOfCpu;
        std::map<long, int> linesOfPid;
        long long switchLines = 0;
        for (const std::string& line : Lines(format.output)) {
            if (line.find(": sched_switch: ") == std::string::npos) {
                continue;
            }
            SwitchLine parsed = ParseSwitchLine(line);
            ASSERT_TRUE(parsed.sound) << line;
            switchLines++;
            linesOfPid[parsed.pid]++;
            // The task switched out is the event's own.
            EXPECT_NE(parsed.fields.find(" prev_pid=" + std::to_string(parsed.pid) + " "),
                      std::string::npos) << line;
            EXPECT_NE(parsed.fields.find(" ==> next_comm="), std::string::npos) << line;
            auto time = std::make_pair(parsed.seconds, parsed.micros);
            auto last = lastOfCpu.find(parsed.cpu);
            if (last != lastOfCpu.end()) {
                EXPECT_GE(time, last->second) << "CPU " << parsed.cpu << ": " << line;
            }
            lastOfCpu[parsed.cpu] = time;
        }
        EXPECT_EQ(switchLines, kernelShown);
        // The area of an asynchronous spooler may overflow in the ping-pong's burst. A page holds
        // one CPU's events over a stretch of time, so the pages overwritten (counted as lost) can
        // take all of one side's switches; with nothing lost both sides show in full.
        int least = lost == 0 && earlier == 0 ? 1000 : 0;
        EXPECT_GE(linesOfPid[child], least)
            << "the ping-pong child switched 2000 times\n" << format.errors << summary;
        EXPECT_GE(linesOfPid[getpid()], least)
            << "and so did this process\n" << format.errors << summary;
        Keltrace({"off"});
        ASSERT_EQ(Keltrace({"on"}).exitStatus, 0);
    }
}

} // namespace

namespace {

// A whole system of events at once: every event in the combined file is printed by its format,
// and the formats stay a small part of the file.
TEST_F(KernelSpooling, AWholeSystemIsFormattedAndItsFormatsStaySmall)
{
    ScopedTempCwd runDirectory;
    StartedProgram spooler;
    StartProgram(spooler, StagedProgram("kelvard"), {"/B4096", "/F8", "/Q"});
    ASSERT_NO_FATAL_FAILURE(AwaitSynchronousReader(spooler.pid));
    StartedProgram keltrace;
    StartProgram(keltrace, StagedProgram("keltrace"), {"kernel", "-e", "sched", "--seconds", "1"});
    ASSERT_EQ(ReadLine(keltrace), "keltrace: reading kernel events sched");
    ASSERT_GT(PingPong(2000), 0);
    std::string summary;
    ASSERT_EQ(FinishProgram(keltrace, &summary), 0) << summary;
    StopWithKelhalt();
    std::string rest;
    ASSERT_EQ(FinishProgram(spooler, &rest), 0) << rest;
    ASSERT_EQ(RunProgram(StagedProgram("kelvard"), {"/C"}).exitStatus, 0);

    ProgramResult format = RunProgram(StagedProgram("kelfmt"), {"TRACEBUF.TRC"});
    ASSERT_EQ(format.exitStatus, 0) << format.errors;
    EXPECT_EQ(format.output.find("[format not in the input]"), std::string::npos);
    EXPECT_NE(format.output.find(": sched_wakeup: "), std::string::npos) << "more than one type";
    EXPECT_NE(format.output.find(": sched_switch: "), std::string::npos);
    long long formats = NumberAfter(format.errors, "kernel event formats: ");
    long long fileSize = static_cast<long long>(ReadWholeFile("TRACEBUF.TRC").size());
    ASSERT_GT(formats, 0) << format.errors;
    // Each format record is over 1000 bytes; together they take at most an eighth of the file.
    EXPECT_LE(formats * 1000, fileSize / 8) << formats << " formats in " << fileSize << " bytes";
}

} // namespace
