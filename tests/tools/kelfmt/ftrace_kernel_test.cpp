// kelfmt --ftrace against the kernel: a private ftrace instance made by the test records
// context switches and wake-ups of a child, and interrupts, with the kernel's default options
// (the flags column on); its pages, read from per_cpu/cpuN/trace_pipe_raw, go into a spool file
// with the formats, the page format, the instance's clock and the names, and kelfmt's text is
// the instance's own trace file, header and events, line for line.
#include "tests/support/files.h"
#include "tests/support/kerneltracing.h"
#include "tests/tools/kelfmt/fixtures.h"
#include "tests/tools/kelfmt/kelfmtrun.h"
#include "tests/tools/kelfmt/kernelinstance.h"
#include "tests/tools/kelfmt/kernelpagefixtures.h"
#include "tracefile/record.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <unistd.h>
#include <vector>

namespace {

// The instance's trace clock: the name trace_clock shows between brackets.
std::string ClockOf(const std::string& text)
{
    size_t open = text.find('[');
    size_t close = text.find(']', open);
    return open == std::string::npos || close == std::string::npos
               ? std::string("local")
               : text.substr(open + 1, close - open - 1);
}

using KelfmtFtraceKernel = KelfmtTest;

TEST_F(KelfmtFtraceKernel, TextIsTheInstancesOwnTraceFile)
{
    REQUIRE_KERNEL_TRACING();
    PrivateInstance instance("kelfmt-ftrace-" + std::to_string(getpid()));
    ASSERT_EQ(mkdir(instance.path.c_str(), 0755), 0) << instance.path << ": " << strerror(errno);
    const std::string& dir = instance.path;
    ASSERT_TRUE(WriteText(dir + "/tracing_on", "0"));
    ASSERT_TRUE(WriteText(dir + "/buffer_size_kb", "2048"));
    ASSERT_EQ(ReadText(dir + "/options/irq-info"), "1\n") << "the flags column is off";
    // Interrupts and softirqs too, for the context and depth letters of the flags column.
    const std::pair<const char*, const char*> events[] = {
        {"sched", "sched_switch"},     {"sched", "sched_wakeup"},   {"irq", "irq_handler_entry"},
        {"irq", "irq_handler_exit"},   {"irq", "softirq_entry"},    {"irq", "softirq_exit"}};
    for (const auto& event : events) {
        std::string path = dir + "/events/" + event.first + "/" + event.second;
        ASSERT_TRUE(WriteText(path + "/enable", "1")) << path;
    }
    ASSERT_TRUE(WriteText(dir + "/tracing_on", "1"));
    SwitchWithAChild();
    ASSERT_TRUE(WriteText(dir + "/tracing_on", "0"));
    // The kernel's names change while other tracing goes on: a task whose name changed while
    // the trace file was read may be shown either way.
    std::string namesBefore = ReadText(std::string(TRACEFS_DIR) + "/saved_cmdlines");
    std::string shownByKernel = ReadText(dir + "/trace");
    std::string names = ReadText(std::string(TRACEFS_DIR) + "/saved_cmdlines");
    bool namesChanged = namesBefore != names;
    std::map<std::string, std::string> before = NamesByPid(namesBefore);
    std::map<std::string, std::string> after = NamesByPid(names);

    std::vector<std::string> records;
    uint64_t sequence = 0;
    for (const auto& event : events) {
        records.push_back(FormatRecordOf(
            sequence++, event.first,
            ReadText(dir + "/events/" + event.first + "/" + event.second + "/format")));
    }
    records.push_back(PageFormatRecord(sequence++, ReadText(dir + "/events/header_page")));
    std::string clock = ClockOf(ReadText(dir + "/trace_clock"));
    records.push_back(ClockRecord(sequence++, 0, 0, clock.c_str()));
    for (const std::string& piece : NamePieces(names)) {
        records.push_back(NamesRecord(sequence++, KERNEL_NAMES_COMMANDS, piece));
    }
    std::vector<PageRead> pages = ReadInstancePages(dir);
    ASSERT_GT(pages.size(), 0u) << "the instance recorded nothing";
    uint32_t cpus = 0;
    for (const PageRead& page : pages) {
        records.push_back(KernelPageRecord(sequence++, page.cpu, page.bytes,
                                           static_cast<uint32_t>(getpagesize())));
        cpus = page.cpu + 1u > cpus ? page.cpu + 1u : cpus;
    }
    WriteWholeFile("TRACEBUF.000", PackedSyncSpoolFile(records));

    ProgramResult run = Kelfmt({"--ftrace", "TRACEBUF.000"});
    EXPECT_EQ(run.exitStatus, 0) << run.errors;
    std::vector<std::string> want = Lines(shownByKernel);
    std::vector<std::string> got = Lines(run.output);
    ASSERT_GT(want.size(), 12u) << shownByKernel;
    ASSERT_EQ(got.size(), want.size()) << run.errors;
    // The header: the inputs know the CPUs that had pages, where the kernel counts those
    // online.
    static const std::regex cpuCount(R"(#P:\d+$)");
    for (size_t i = 0; i < 12; i++) {
        std::string header = std::regex_replace(want[i], cpuCount, "#P:" + std::to_string(cpus));
        EXPECT_EQ(got[i], header) << "header line " << i;
    }
    // Each event: the task as the names give it, then the pid, CPU, flags, time and fields.
    static const std::regex event(R"(^\s*(.*)(-\d+\s+\[\d{3}\] .*)$)");
    size_t compared = 0;
    for (size_t i = 12; i < want.size(); i++) {
        SCOPED_TRACE("line " + std::to_string(i) + ": " + want[i]);
        std::smatch wanted;
        std::smatch shown;
        ASSERT_TRUE(std::regex_match(want[i], wanted, event));
        ASSERT_TRUE(std::regex_match(got[i], shown, event)) << got[i];
        EXPECT_EQ(shown[2].str(), wanted[2].str());
        std::string pid = wanted[2].str().substr(1, wanted[2].str().find_first_of(" ") - 1);
        bool unknownOnOneSide = shown[1] == "<...>" || wanted[1] == "<...>";
        if (before[pid] == after[pid] && (!unknownOnOneSide || !namesChanged)) {
            EXPECT_EQ(got[i], want[i]);
            compared++;
        }
    }
    EXPECT_GT(compared, 0u);
    EXPECT_NE(run.errors.find("ftrace text: " + std::to_string(want.size() - 12) +
                              " kernel events of pages; left out: 0 user, 0 generated, 0 kernel "
                              "events not in pages, 0 loss records, 0 pages not read"),
              std::string::npos)
        << run.errors;
}

} // namespace
