// The systemd unit's step before the spooler starts, run as the service runs it (as root): it
// defines root's buffer when none is defined, keeps root's own as it is, and refuses a buffer
// that another user defined first, naming its owner and leaving it alone.
#include "tests/support/files.h"
#include "tests/support/runprogram.h"
#include "tests/tracefacility/buffertest.h"

#include <pwd.h>

namespace {

// The command of the installed unit's ExecStartPre= line; fails the test when there is none.
std::string ExecStartPre()
{
    std::string unit = ReadWholeFile(StagedProgram("../lib/systemd/system/kelvard.service"));
    const std::string key = "\nExecStartPre=";
    size_t at = unit.find(key);
    EXPECT_NE(at, std::string::npos) << unit;
    if (at == std::string::npos) {
        return std::string();
    }
    at += key.size();
    return unit.substr(at, unit.find('\n', at) - at);
}

ProgramResult RunStartStep()
{
    return RunProgram("/bin/sh", {"-c", ExecStartPre()});
}

using ServiceStart = SystemTraceBufferTest;

TEST_F(ServiceStart, DefinesRootsBufferWhenNoneIsDefinedAndKeepsRootsOwn)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "the service runs as root";
    }
    ProgramResult first = RunStartStep();
    EXPECT_EQ(first.exitStatus, 0) << first.errors;
    EXPECT_EQ(first.errors, "");
    FacilityStatus status = Status();
    EXPECT_EQ(status.owner, 0u);
    EXPECT_EQ(status.mode, 0600u);

    WriteText("kept");
    ProgramResult again = RunStartStep();
    EXPECT_EQ(again.exitStatus, 0) << again.errors;
    EXPECT_EQ(again.errors, "");
    EXPECT_EQ(Status().recordsWritten, 1u);
}

TEST_F(ServiceStart, RefusesABufferAnotherUserDefinedFirstAndLeavesItAlone)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "the service runs as root";
    }
    std::vector<std::string> asNobody = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                         StagedProgram("keltrace")};
    std::vector<std::string> on = asNobody;
    on.push_back("on");
    ASSERT_EQ(RunProgram("/usr/bin/setpriv", on).exitStatus, 0);

    ProgramResult start = RunStartStep();
    EXPECT_NE(start.exitStatus, 0);
    struct passwd* nobody = getpwuid(NOBODY);
    std::string owner = nobody != nullptr ? std::string(nobody->pw_name) + " (65534)" : "65534";
    EXPECT_NE(start.errors.find("it belongs to " + owner + ", not to this user or root"),
              std::string::npos)
        << start.errors;
    std::vector<std::string> status = asNobody;
    status.push_back("status");
    ProgramResult seen = RunProgram("/usr/bin/setpriv", status);
    EXPECT_EQ(seen.exitStatus, 0) << seen.errors;
    EXPECT_NE(seen.output.find("owner: " + owner + "\n"), std::string::npos) << seen.output;
}

} // namespace
