// Output that cannot be written is a failure: standard output or standard error going to a
// full device ends kelfmt with exit status 1, with one line where one can still be written.
#include "tests/tools/kelfmt/fixtures.h"
#include "tests/tools/kelfmt/kelfmtrun.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using KelfmtOutput = KelfmtTest;

TEST_F(KelfmtOutput, AFullOutputIsAFailure)
{
    WriteWholeFile("TRACEBUF.000", AsyncSpoolFile(PlainStda({UserRecord(0, "one"),
                                                             UserRecord(1, "two")})));
    const char* const full = "kelfmt: standard output: cannot write: No space left on device\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string errors;
    };
    const std::vector<Case> cases = {
        {{"TRACEBUF.000"}, full},
        {{"--json", "TRACEBUF.000"}, full},
        {{"--event", "loss", "--json", "TRACEBUF.000"}, full}, // nothing but the JSON frame
        {{"--help"}, full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        ProgramResult run = KelfmtWithOutput(c.arguments, "/dev/full");
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.errors, c.errors);
    }
    // A run that writes nothing to standard output is sound.
    ProgramResult nothing = KelfmtWithOutput({"--event", "loss", "TRACEBUF.000"}, "/dev/full");
    EXPECT_EQ(nothing.exitStatus, 0) << nothing.errors;
    // A summary that cannot be written leaves no line to say so: the status says it.
    ProgramResult noSummary = KelfmtWithOutput({"TRACEBUF.000"}, nullptr, "/dev/full");
    EXPECT_EQ(noSummary.exitStatus, 1);
    EXPECT_EQ(ShownTexts(noSummary.output), (std::vector<std::string>{"one", "two"}));
}

} // namespace
