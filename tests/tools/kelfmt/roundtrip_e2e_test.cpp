// The installed programs end to end: keltrace feeds the real system trace buffer, kelvard
// spools it and combines its spool files, and kelfmt shows every event that was written
// (or counts it as lost).
#include "tests/tools/kelfmt/kelfmtrun.h"
#include "tests/support/files.h"
#include "tests/support/runprogram.h"
#include "tests/support/spoolingrun.h"
#include "tests/support/startprogram.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Each test spools a freshly defined system trace buffer in a directory of its own; the
// buffer is removed again however the test ends. Times are shown in UTC.
class KelfmtRoundTrip : public SpoolingRunTest {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        SpoolingRunTest::SetUp();
    }
};

// The number behind `label` in kelfmt's summary.
uint64_t SummaryCount(const std::string& errors, const std::string& label)
{
    size_t at = errors.find("\n" + label);
    EXPECT_NE(at, std::string::npos) << label << " in " << errors;
    return at == std::string::npos ? 0 : strtoull(errors.c_str() + at + 1 + label.size(),
                                                  nullptr, 10);
}

TEST_F(KelfmtRoundTrip, EveryEventWrittenIsShownOnceInOrderOrCountedAsLost)
{
    StartedProgram spooler;
    StartProgram(spooler, StagedProgram("kelvard"), {"/T20", "/F50"});
    // Records written before the set-up copy are not spooled: wait for it.
    ReadThrough(spooler, "Sleep time: 20");
    const std::vector<std::string> before = {"round trip: first", "second \"quoted\" text"};
    for (const std::string& text : before) {
        ASSERT_EQ(Keltrace({"emit", "--major", "3", "--minor", "4", text}).exitStatus, 0);
    }
    ProgramResult generate =
        Keltrace({"generate", "--rate", "5000", "--size", "32", "--count", "2000"});
    ASSERT_EQ(generate.exitStatus, 0) << generate.errors;
    ASSERT_EQ(Keltrace({"emit", "the", "last", "one"}).exitStatus, 0);
    StopWithKelhalt();
    std::string rest;
    ASSERT_EQ(FinishProgram(spooler, &rest), 0) << rest;
    ProgramResult combine = RunProgram(StagedProgram("kelvard"), {"/C"});
    ASSERT_EQ(combine.exitStatus, 0) << combine.output;

    ProgramResult run = RunProgram(StagedProgram("kelfmt"), {"TRACEBUF.TRC"});
    EXPECT_EQ(run.exitStatus, 0) << run.errors;
    const std::vector<std::string> texts = {"round trip: first", "second \\\"quoted\\\" text",
                                            "the last one"};
    std::vector<std::string> shownTexts = ShownTexts(run.output);
    uint64_t lost = SummaryCount(run.errors, "events lost: ");
    // Records before the first in the files: a ring that went round re-used the files of the
    // oldest (on a busy machine the generator is slow, and every pass of /T20 writes a file).
    uint64_t earlier = SummaryCount(run.errors, "trace begins at record ");
    if (lost == 0 && earlier == 0) {
        EXPECT_EQ(shownTexts, texts) << run.output;
    } else {
        // A spooler kept from the processor long enough lets the area wrap over the oldest
        // records, or the ring re-used the files that held them, the two emitted first among
        // them: those shown keep their order, and the others are counted below.
        size_t at = 0;
        for (const std::string& text : shownTexts) {
            while (at < texts.size() && texts[at] != text) {
                at++;
            }
            EXPECT_LT(at, texts.size()) << text << " out of order or unknown\n" << run.output;
        }
    }
    uint64_t generated = 0;
    uint64_t previousCounter = 0;
    for (const std::string& line : Lines(run.output)) {
        size_t at = line.find(" generated #");
        if (at == std::string::npos) {
            continue;
        }
        EXPECT_NE(line.find("(32 bytes)"), std::string::npos) << line;
        uint64_t counter = strtoull(line.c_str() + at + 12, nullptr, 10);
        EXPECT_TRUE(generated == 0 || counter > previousCounter) << line;
        previousCounter = counter;
        generated++;
    }
    EXPECT_EQ(run.output.find("DAMAGED"), std::string::npos);
    // Every record written is shown, counted as lost, or before the first in the files.
    EXPECT_EQ(generated + shownTexts.size() + lost + earlier, 2003u) << run.errors;
    EXPECT_EQ(SummaryCount(run.errors, "events shown: "), generated + shownTexts.size());
}

} // namespace
