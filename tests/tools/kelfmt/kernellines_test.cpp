// The lines of kernel events as the text output writes them, where their task, CPU and time
// columns and their event names are copied from what was written for earlier events: each line
// is the one written from scratch, when a pid comes back with another name (or another pid takes
// its place in the table), a name needs escaping after a plain one, the CPU changes, the time
// moves within its second, to the next or back to an earlier one, and event names take each
// other's place.
#include "tools/kelfmt/formatrun.h"
#include "tools/kelfmt/kernelpayload.h"
#include "tools/kelfmt/outputsink.h"
#include "tools/kelfmt/textoutput.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// One formatting run whose output ends up in strings, so a test can compare it. The run points at
// the options and sinks of this same object, so a LineRun has to stay where it was made: a copy
// would go on using the first one's options and sinks.
struct LineRun {
    // The values go to the fields of KelfmtOptions by position, so a field added anywhere but at
    // the end shifts the ones behind it.
    KelfmtOptions options{false, false, false, false, {}, {}, false, 0, false, 0, {}};
    std::string kept;
    std::string errors;
    OutputSink out;
    OutputSink err;
    FormatRun run;
    LineRun()
    {
        InitOutputSink(out, -1, &kept, "standard output");
        InitOutputSink(err, -1, &errors, "standard error");
        run.options = &options;
        run.out = &out;
        run.err = &err;
        run.badInput = false;
        run.stopped = false;
        InitKernelFormats(run.kernelFormats);
    }
    // Pairs with InitKernelFormats in the constructor; the second test makes thousands of these
    // runs, one for each line.
    ~LineRun() { FreeKernelFormats(run.kernelFormats); }

    // Formats one event and returns its text alone. The run lives on between calls, so whatever
    // PutKernelEventText keeps there from earlier events is met by the next one; a new LineRun
    // starts with none of it.
    std::string Line(uint64_t time, uint32_t pid, uint16_t cpu, const std::string& comm,
                     const std::string& name, const std::string& fields)
    {
        // The event only points into the caller's strings, which must outlive the
        // PutKernelEventText call. The lengths are given apart, so a zero byte inside a name
        // counts as part of the name.
        KernelEvent kernel{};
        kernel.time = time;
        kernel.pid = pid;
        kernel.cpu = cpu;
        kernel.flags = 0;
        kernel.comm = reinterpret_cast<const uint8_t*>(comm.data());
        kernel.commLength = comm.size();
        kernel.name = reinterpret_cast<const uint8_t*>(name.data());
        kernel.nameLength = name.size();
        kernel.fields = reinterpret_cast<const uint8_t*>(fields.data());
        kernel.fieldsLength = fields.size();
        PutKernelEventText(run, kernel);
        // The sink may still hold text until it is flushed, so the string is read after this. It
        // is then cleared, or the next call would return this line again in front of its own.
        FlushOutput(out);
        std::string line = kept;
        kept.clear();
        return line;
    }
};

constexpr uint64_t SECOND = 1000000000;
// A full second in nanoseconds, so what a case adds shows directly as the fraction: NOW +
// 608924000 prints as 1798162278.608924. The latest time among the cases, second 17981622780, is
// about 1.798e19 ns and still fits in 64 bits, which end near 1.845e19.
constexpr uint64_t NOW = 1798162278 * SECOND;

// One step of a sequence: what goes into Line and the exact text due back, without a line end.
// `what` names the step when it fails.
struct LineCase {
    const char* what;
    uint64_t time;
    uint32_t pid;
    uint16_t cpu;
    std::string comm;
    std::string name;
    std::string expected;
};

TEST(KelfmtKernelLines, EachLineIsWrittenAsFromScratchWhateverCameBefore)
{
    // Both names are longer than the 16 columns a shorter name is padded to, so their expected
    // lines hold them whole with no spaces in front.
    const std::string comm22 = "abcdefghijklmnopqrstuv";
    const std::string comm30 = "abcdefghijklmnopqrstuvwxyz0123";
    // 49 bytes in all; the line shows only the 47 behind the colon, as the system is left out of
    // the event's name.
    const std::string name49 = "s:" + std::string(47, 'n');
    // The order is part of the test: each case changes little against the one before, so a column
    // wrongly kept from it would show. Pids 812, 1836 and 2860 lie 1024 apart to meet in one place
    // of the table. Times are cut to microseconds, not rounded: 608925999 ns gives .608925.
    // Padding counts the name's own bytes, not its escaped form: the three bytes of "sh\x1b" get
    // 13 spaces although six characters are printed.
    const LineCase cases[] = {
        {"first", NOW + 608924000, 812, 3, "bash", "sched:sched_switch",
         "            bash-812 [003] 1798162278.608924: sched_switch: f"},
        {"the same second, a microsecond on", NOW + 608925999, 812, 3, "bash",
         "sched:sched_switch", "            bash-812 [003] 1798162278.608925: sched_switch: f"},
        {"the last nanosecond of the second", NOW + SECOND - 1, 812, 3, "bash",
         "sched:sched_switch", "            bash-812 [003] 1798162278.999999: sched_switch: f"},
        {"the next second", NOW + SECOND, 812, 3, "bash", "sched:sched_switch",
         "            bash-812 [003] 1798162279.000000: sched_switch: f"},
        {"another change within it", NOW + SECOND + 17000, 812, 3, "bash",
         "sched:sched_switch", "            bash-812 [003] 1798162279.000017: sched_switch: f"},
        {"back to the second before", NOW + 500000000, 812, 3, "bash", "sched:sched_switch",
         "            bash-812 [003] 1798162278.500000: sched_switch: f"},
        {"a second far later, one digit more", 17981622780 * SECOND + 1000, 812, 3, "bash",
         "sched:sched_switch", "            bash-812 [003] 17981622780.000001: sched_switch: f"},
        {"time zero", 0, 812, 3, "bash", "sched:sched_switch",
         "            bash-812 [003] 0.000000: sched_switch: f"},
        {"the pid with a new name", NOW, 812, 3, "sh", "sched:sched_switch",
         "              sh-812 [003] 1798162278.000000: sched_switch: f"},
        {"a pid in the same place of the table", NOW, 812 + 1024, 3, "zsh",
         "sched:sched_switch", "             zsh-1836 [003] 1798162278.000000: sched_switch: f"},
        {"the first pid again", NOW, 812, 3, "sh", "sched:sched_switch",
         "              sh-812 [003] 1798162278.000000: sched_switch: f"},
        {"a pid in its place with its name", NOW, 812 + 2048, 3, "sh", "sched:sched_switch",
         "              sh-2860 [003] 1798162278.000000: sched_switch: f"},
        {"the first pid once more", NOW, 812, 3, "sh", "sched:sched_switch",
         "              sh-812 [003] 1798162278.000000: sched_switch: f"},
        {"its name needs escaping now", NOW, 812, 3, "sh\x1b", "sched:sched_switch",
         "             sh\\x1b-812 [003] 1798162278.000000: sched_switch: f"},
        {"and not again", NOW, 812, 3, "sh", "sched:sched_switch",
         "              sh-812 [003] 1798162278.000000: sched_switch: f"},
        {"a name that is the old one cut", NOW, 812, 3, "s", "sched:sched_switch",
         "               s-812 [003] 1798162278.000000: sched_switch: f"},
        {"pid 0 and a name with a zero", NOW, 0, 3, std::string("a\0b", 3),
         "sched:sched_switch", "             a\\x00b-0 [003] 1798162278.000000: sched_switch: f"},
        {"the same bytes but the zero", NOW, 0, 3, "a b", "sched:sched_switch",
         "             a b-0 [003] 1798162278.000000: sched_switch: f"},
        {"the largest pid", NOW, 4294967295u, 3, "max", "sched:sched_switch",
         "             max-4294967295 [003] 1798162278.000000: sched_switch: f"},
        {"a name of 22 bytes", NOW, 7, 3, comm22, "sched:sched_switch",
         comm22 + "-7 [003] 1798162278.000000: sched_switch: f"},
        {"a name of 30 bytes", NOW, 7, 3, comm30, "sched:sched_switch",
         comm30 + "-7 [003] 1798162278.000000: sched_switch: f"},
        {"and again", NOW, 7, 3, comm30, "sched:sched_switch",
         comm30 + "-7 [003] 1798162278.000000: sched_switch: f"},
        {"back to 22", NOW, 7, 3, comm22, "sched:sched_switch",
         comm22 + "-7 [003] 1798162278.000000: sched_switch: f"},
        {"an empty name", NOW, 7, 3, "", "sched:sched_switch",
         "                -7 [003] 1798162278.000000: sched_switch: f"},
        {"another CPU", NOW, 7, 0, "", "sched:sched_switch",
         "                -7 [000] 1798162278.000000: sched_switch: f"},
        {"and another", NOW, 7, 12, "", "sched:sched_switch",
         "                -7 [012] 1798162278.000000: sched_switch: f"},
        {"a CPU of three digits", NOW, 7, 999, "", "sched:sched_switch",
         "                -7 [999] 1798162278.000000: sched_switch: f"},
        {"the first CPU again", NOW, 7, 3, "", "sched:sched_switch",
         "                -7 [003] 1798162278.000000: sched_switch: f"},
        {"another event", NOW, 7, 3, "", "sched:sched_wakeup",
         "                -7 [003] 1798162278.000000: sched_wakeup: f"},
        {"the first event again", NOW, 7, 3, "", "sched:sched_switch",
         "                -7 [003] 1798162278.000000: sched_switch: f"},
        {"a name without a system", NOW, 7, 3, "", "plain",
         "                -7 [003] 1798162278.000000: plain: f"},
        {"two names in one place of the table: the first", NOW, 7, 3, "", "a:x",
         "                -7 [003] 1798162278.000000: x: f"},
        {"the second", NOW, 7, 3, "", "a:h",
         "                -7 [003] 1798162278.000000: h: f"},
        {"the first again", NOW, 7, 3, "", "a:x",
         "                -7 [003] 1798162278.000000: x: f"},
        {"a name to escape", NOW, 7, 3, "", "s:ev\x01",
         "                -7 [003] 1798162278.000000: ev\\x01: f"},
        {"the same name plain", NOW, 7, 3, "", "s:ev!",
         "                -7 [003] 1798162278.000000: ev!: f"},
        {"a name too long for the table", NOW, 7, 3, "", name49,
         "                -7 [003] 1798162278.000000: " + name49.substr(2) + ": f"},
        {"and again", NOW, 7, 3, "", name49,
         "                -7 [003] 1798162278.000000: " + name49.substr(2) + ": f"},
    };
    // One run for all cases and both passes; a new one for each case would leave nothing from
    // earlier lines to go wrong.
    LineRun line;
    // In the second pass even the first case follows other lines, and its pid and event name have
    // been seen before; the expected texts stay the same.
    for (int pass = 0; pass < 2; pass++) {
        for (const LineCase& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (pass == 0 ? "" : ", the second time"));
            EXPECT_EQ(line.Line(c.time, c.pid, c.cpu, c.comm, c.name, "f"), c.expected);
        }
    }
}

// Lines of many pids, CPUs and seconds in turn, against the same lines written by a run that
// wrote none before them: nothing of one line is carried into another.
TEST(KelfmtKernelLines, ManyTasksInTurnEachGetItsOwnColumn)
{
    LineRun shared;
    for (uint32_t i = 0; i < 3000; i++) {
        // 977 and 3000 share no factor, so the 3000 steps meet each pid from 0 to 2999 exactly
        // once, in a scattered order: 0, 977, 1954, 2931, 908 and so on.
        uint32_t pid = (i * 977) % 3000;
        uint16_t cpu = static_cast<uint16_t>(i % 17);
        // Pids divisible by 7 share the five names t0 to t4, the others have a name of their own:
        // i = 9 gives pid 2793 and "t4", i = 1 gives pid 977 and "t977". So a changed pid comes
        // both with a new name and with one used before.
        std::string comm = "t" + std::to_string(pid % 7 == 0 ? i % 5 : pid);
        // The second goes up twice and then back by two, over and over, while the fraction grows
        // by a microsecond with each line, from .000000 to .002999.
        uint64_t time = NOW + (i % 3) * SECOND + i * 1000;
        std::string name = i % 2 == 0 ? "sched:sched_switch" : "sched:sched_waking";
        // Made anew for each line, so its text cannot depend on an earlier one and serves as the
        // expected value.
        LineRun fresh;
        SCOPED_TRACE(i);
        // Stops at the first difference, with i in the trace, since later lines could differ only
        // as a result of it.
        ASSERT_EQ(shared.Line(time, pid, cpu, comm, name, "x=1"),
                  fresh.Line(time, pid, cpu, comm, name, "x=1"));
    }
}

} // namespace
