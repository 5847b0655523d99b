#include "tests/support/spoolingrun.h"

ProgramResult Keltrace(const std::vector<std::string>& arguments)
{
    return RunProgram(StagedProgram("keltrace"), arguments);
}

void StopWithKelhalt()
{
    for (int attempt = 0; attempt < 2000; attempt++) {
        ProgramResult stop = RunProgram(StagedProgram("kelhalt"), {});
        if (stop.exitStatus == 0) {
            return;
        }
        ASSERT_EQ(stop.exitStatus, 187) << stop.output;
    }
    FAIL() << "kelhalt never found the spooler";
}

void SpoolingRunTest::SetUp()
{
    Keltrace({"off"});
    ASSERT_EQ(Keltrace({"on"}).exitStatus, 0);
}

void SpoolingRunTest::TearDown()
{
    Keltrace({"off"});
}
