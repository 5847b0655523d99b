// A hundred stops of a spooling run at random moments in each mode, while keltrace generate
// feeds the buffer: kelhalt, SIGINT and SIGTERM in turn. Every run must end with exit code 0,
// leave every spool file whole or unused, and combine afterwards.
#include "tests/stress/stress.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>

namespace {

enum StopWay { BY_KELHALT, BY_SIGINT, BY_SIGTERM, STOP_WAYS };
const char* const STOP_NAMES[STOP_WAYS] = {"kelhalt", "SIGINT", "SIGTERM"};

const int ROUNDS = 100;
const int FILES = 3;
const int MAX_DELAY_US = 30000;

struct ModeCase {
    StressMode mode;
    std::vector<std::string> arguments;
    const char* name;
};

// Names the case in test listings, in place of its bytes.
void PrintTo(const ModeCase& c, std::ostream* out)
{
    *out << c.name;
}

class StopsAtRandomMoments : public SpoolingRunTest,
                             public testing::WithParamInterface<ModeCase> {
protected:
    void SetUp() override
    {
        SpoolingRunTest::SetUp();
        // Blocks flushed soon after their first record, so that a round of a few tens of
        // milliseconds writes several synchronous spool files.
        Keltrace({"off"});
        ASSERT_EQ(Keltrace({"on", "--flush-ms", "5"}).exitStatus, 0);
    }
};

void Stop(StartedProgram& spooler, StopWay way)
{
    if (way == BY_KELHALT) {
        StopWithKelhalt();
    } else {
        ASSERT_EQ(kill(spooler.pid, way == BY_SIGINT ? SIGINT : SIGTERM), 0);
    }
}

TEST_P(StopsAtRandomMoments, EndInOrderWithEveryFileWholeAndCombine)
{
    const ModeCase& c = GetParam();
    std::mt19937_64 random(StressSeed(c.name));
    StartedProgram generator;
    ASSERT_NO_FATAL_FAILURE(StartGenerator(generator, 20000));

    int stops[STOP_WAYS] = {};
    int used = 0;
    int unused = 0;
    int combined = 0;
    for (int round = 0; round < ROUNDS && !HasFailure(); round++) {
        StopWay way = static_cast<StopWay>(round % STOP_WAYS);
        SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round) + ", stop by " +
                     STOP_NAMES[way]);
        ScopedTempCwd roundDirectory;
        StartedProgram spooler;
        ASSERT_NO_FATAL_FAILURE(StartSpooler(spooler, c.mode, c.arguments));
        WaitRandomMoment(random, MAX_DELAY_US);
        ASSERT_NO_FATAL_FAILURE(Stop(spooler, way));
        std::string rest;
        ASSERT_EQ(FinishProgram(spooler, &rest), 0) << rest;
        stops[way]++;
        if (way == BY_KELHALT) {
            EXPECT_EQ(CountLines(rest, "KELVARD termination requested"), 1) << rest;
        }
        EXPECT_EQ(rest.find("rc="), std::string::npos) << rest;

        SpoolFilesSeen seen = ExpectSpoolFilesComplete(c.mode, FILES);
        EXPECT_GE(seen.used, 1) << "the pass in progress at the stop is written";
        used += seen.used;
        unused += seen.unused;
        ExpectCombineSucceeds();
        std::string why;
        EXPECT_TRUE(CombinedFileMatchesSpoolFiles(FILES, &why)) << why;
        combined++;
    }
    ASSERT_NO_FATAL_FAILURE(StopGenerator(generator));
    std::cout << c.name << ": " << combined << " rounds; stops by kelhalt " << stops[BY_KELHALT]
              << ", SIGINT " << stops[BY_SIGINT] << ", SIGTERM " << stops[BY_SIGTERM]
              << "; spool files checked " << used + unused << " (" << used << " used, "
              << unused << " unused); " << combined << " combined and formatted" << std::endl;
    EXPECT_EQ(combined, ROUNDS);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StopsAtRandomMoments,
    testing::Values(ModeCase{ASYNCHRONOUS, {"/T5", "/F3"}, "asynchronous"},
                    ModeCase{SYNCHRONOUS, {"/B64", "/F3"}, "synchronous"}),
    [](const testing::TestParamInfo<ModeCase>& param) { return std::string(param.param.name); });

} // namespace
