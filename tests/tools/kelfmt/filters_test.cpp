// Filters (--event, --pid, --since, --until), --stats, --help and the command line's errors.
#include "tests/tools/kelfmt/fixtures.h"
#include "tests/tools/kelfmt/kelfmtrun.h"
#include "tests/support/files.h"
#include "tracefile/record.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Names and texts of the events shown: "user:a" or "generated".
std::vector<std::string> Shown(const std::string& output)
{
    std::vector<std::string> shown;
    for (const std::string& line : Lines(output)) {
        // Date, time, "cpu", its number, PID/TID, then the name.
        std::istringstream words(line);
        std::string skipped;
        std::string name;
        words >> skipped >> skipped >> skipped >> skipped >> skipped >> name;
        // Only user events carry a quoted text here. The at(0) throws when such a line holds no
        // text, so a malformed line fails the test instead of passing as a bare name.
        if (name == "user") {
            name += ":" + ShownTexts(line).at(0);
        }
        shown.push_back(name);
    }
    return shown;
}

// Five events one millisecond apart, at 15:49:27.000 to .004, in a joined file with one plain STDA
// copy. Only "b" belongs to process 200; the other four carry the default 100. The expected lists
// and the statistics below rest on these times, processes and their order.
void WriteSample()
{
    // The loss count takes eight bytes, here the number 0. A shorter payload would be reported as
    // damaged and would turn the exit status to 1.
    std::string count(8, '\0');
    WriteWholeFile("TRACEBUF.TRC",
                   JoinedFile({PlainStda({UserRecord(0, "a"), GeneratedRecord(1, 0, 8),
                                          UserRecord(2, "b", 200), UserRecord(3, "c"),
                                          KindRecord(4, RECORD_KIND_LOSS, count)})}));
}

// The options stand before the file name on the command line; shown is what Shown must return for
// the output, in order.
struct FilterCase {
    std::vector<std::string> options;
    std::vector<std::string> shown;
};

using KelfmtFilters = KelfmtTest;

TEST_F(KelfmtFilters, OnlyTheSelectedEventsAreShown)
{
    WriteSample();
    // Values of one repeated option widen the choice, while different options narrow it together.
    // Both time limits include their own instant: --since ...27.002 keeps "b" at exactly 2 ms, and
    // one nanosecond more drops it. The number 1797954567.001 is the same clock as BASE_TIME plus
    // 1 ms. A date alone means its midnight, so --until 2026-12-22 shows nothing and --since
    // 2026-12-22 drops nothing.
    const std::vector<FilterCase> cases = {
        {{}, {"user:a", "generated", "user:b", "user:c", "loss"}},
        {{"--event", "user"}, {"user:a", "user:b", "user:c"}},
        {{"-e", "generated", "--event", "loss"}, {"generated", "loss"}},
        {{"--pid", "200"}, {"user:b"}},
        {{"-p", "200", "-p", "100", "--event", "user"}, {"user:a", "user:b", "user:c"}},
        {{"--since", "2026-12-22 15:49:27.002"}, {"user:b", "user:c", "loss"}},
        {{"--since", "2026-12-22T15:49:27.002000001"}, {"user:c", "loss"}},
        {{"--until", "1797954567.001"}, {"user:a", "generated"}},
        {{"--since", "1797954567.001", "--until", "2026-12-22 15:49:27.003"},
         {"generated", "user:b", "user:c"}},
        {{"--since", "2026-12-22 15:50"}, {}},
        {{"--until", "2026-12-22"}, {}},
        {{"--since", "2026-12-22", "--pid", "100", "--event", "user"}, {"user:a", "user:c"}},
    };
    for (const FilterCase& filter : cases) {
        std::vector<std::string> arguments = filter.options;
        arguments.push_back("TRACEBUF.TRC");
        SCOPED_TRACE(testing::PrintToString(arguments));
        ProgramResult run = Kelfmt(arguments);
        EXPECT_EQ(run.exitStatus, 0) << run.errors;
        EXPECT_EQ(Shown(run.output), filter.shown) << run.output;
        // All 5 events count as read whatever the filter, and selecting none of them is still a
        // success with status 0.
        EXPECT_NE(run.errors.find("events shown: " + std::to_string(filter.shown.size()) +
                                  " of 5 read\n"),
                  std::string::npos)
            << run.errors;
    }
}

TEST_F(KelfmtFilters, StatsCountEventsPerName)
{
    WriteSample();
    ProgramResult run = Kelfmt({"--stats", "TRACEBUF.TRC"});
    EXPECT_EQ(run.exitStatus, 0);
    // The span runs from event 0 to event 4, thus 0.004 s. User events are split further by their
    // codes, 7/8 in each sample record, and a name without events is still listed with 0.
    EXPECT_NE(run.errors.find("time span: 2026-12-22 15:49:27.000000 ... 2026-12-22 "
                              "15:49:27.004000 (0.004000 s)\n"
                              "events shown per name:\n  user: 3\n    user 7/8: 3\n"
                              "  generated: 1\n  kernel: 0\n  loss: 1\n"),
              std::string::npos)
        << run.errors;
    ProgramResult plain = Kelfmt({"TRACEBUF.TRC"});
    EXPECT_EQ(plain.errors.find("per name"), std::string::npos);
}

TEST_F(KelfmtFilters, CommandLineErrorsAreUsageErrors)
{
    // The file exists, so each error below comes from the command line and not from a missing
    // input.
    WriteSample();
    // The values lie close to the valid ones: 4294967296 is one more than 32 bits hold, 30
    // February has the right form but is no date, and --since 2 with --until 1 fails only as a
    // pair. 'Kernel' shows that names are case-sensitive and that a valid name before it does not
    // help.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "kelfmt: no FILE given (see 'kelfmt --help')"},
        {{"--frobnicate", "TRACEBUF.TRC"},
         "kelfmt: invalid option '--frobnicate' (see 'kelfmt --help')"},
        {{"-x", "TRACEBUF.TRC"}, "kelfmt: invalid option '-x' (see 'kelfmt --help')"},
        {{"TRACEBUF.TRC", "--pid"}, "kelfmt: option '--pid' needs a value (see 'kelfmt --help')"},
        {{"--pid", "12x", "TRACEBUF.TRC"},
         "kelfmt: --pid must be a process id (0 ... 4294967295): '12x' (see 'kelfmt --help')"},
        {{"--pid", "4294967296", "TRACEBUF.TRC"},
         "kelfmt: --pid must be a process id (0 ... 4294967295): '4294967296' (see 'kelfmt "
         "--help')"},
        {{"--since", "yesterday", "TRACEBUF.TRC"},
         "kelfmt: --since must be a time such as '2026-12-22 15:49:27.5' or seconds since 1970: "
         "'yesterday' (see 'kelfmt --help')"},
        {{"--until", "2026-02-30 10:00", "TRACEBUF.TRC"},
         "kelfmt: --until must be a time such as '2026-12-22 15:49:27.5' or seconds since 1970: "
         "'2026-02-30 10:00' (see 'kelfmt --help')"},
        {{"--since", "2", "--until", "1", "TRACEBUF.TRC"},
         "kelfmt: --since lies after --until (see 'kelfmt --help')"},
        {{"--event=", "TRACEBUF.TRC"}, "kelfmt: --event needs a name (see 'kelfmt --help')"},
        // A name no event has would show nothing and look like an empty trace.
        {{"--event", "nothing", "TRACEBUF.TRC"},
         "kelfmt: --event must be user, generated, kernel or loss: 'nothing' (see 'kelfmt "
         "--help')"},
        {{"-e", "user", "-e", "Kernel", "TRACEBUF.TRC"},
         "kelfmt: --event must be user, generated, kernel or loss: 'Kernel' (see 'kelfmt "
         "--help')"},
    };
    for (const auto& usage : cases) {
        SCOPED_TRACE(testing::PrintToString(usage.first));
        ProgramResult run = Kelfmt(usage.first);
        EXPECT_EQ(run.exitStatus, 2);
        // The whole error output is compared, so a usage error prints its one line and no summary.
        EXPECT_EQ(run.errors, usage.second + "\n");
        EXPECT_EQ(run.output, "");
    }
    ProgramResult help = Kelfmt({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    // An rfind from position 0 that gives 0 means the help begins with this text.
    EXPECT_EQ(help.output.rfind("Usage: kelfmt [OPTION]... FILE...\n", 0), 0u);
    EXPECT_NE(help.output.find("Exit status: 0 "), std::string::npos);
    EXPECT_EQ(help.errors, "");
}

} // namespace
