/*
 * Runs a spooling mode once per row of a failure table and checks that it cleans up after itself.
 * For each row the walk sets up the fixture, lets the caller prepare options, arms a single
 * failure and runs the mode. It then compares descriptor and buffer counts. The order matters:
 * SetUp resets the test builds, so a failure armed earlier would be lost.
 */
#include "tests/spooler/spoolingfixture.h"

#include "platform/doscalls.h"
#include "spooler/termination.h"

#include <dirent.h>

namespace {

// Descriptors the process has open now.
int OpenDescriptorCount()
{
    // The count includes the dot entries and the listing's own descriptor; these cancel out when
    // two counts are compared.
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        ADD_FAILURE() << "cannot list /proc/self/fd";
        return -1;
    }
    int count = 0;
    while (readdir(directory) != nullptr) {
        count++;
    }
    closedir(directory);
    return count;
}

void ArmFailure(const FailureCase& c)
{
    if (c.traceEntry) {
        FailNthTraceCall(c.entry, c.n, static_cast<APIRET16>(c.code));
    } else {
        FailNthCall(c.call, c.n, c.code);
    }
}

bool FailsPlatformCall(const FailureCase& c, PlatformCall call)
{
    return !c.traceEntry && c.call == call;
}

} // namespace

void SpoolingModeTest::SetUp()
{
    // Static because the registration is made once per process and must outlive each fixture
    // object.
    static EXCEPTIONREGISTRATIONRECORD registration = {nullptr, InterruptHandler};
    static bool registered = false;
    if (!registered) {
        ASSERT_EQ(DosSetExceptionHandler(&registration), 0u);
        registered = true;
    }
    ResetPlatformTest();
    ResetScriptedFacility();
    running.store(1);
    SetDefaultSpoolOptions(options);
}

void SpoolingModeTest::TearDown()
{
    EXPECT_EQ(ScriptedCopiesLeft(), 0u) << "the run took fewer copies than scripted";
    ResetScriptedFacility();
    ResetPlatformTest();
    running.store(1);
}

void SpoolingModeTest::ExpectPrintedLast(const std::string& line, const std::string& what)
{
    // Checked first, since the subtraction below would wrap around if the output were shorter than
    // the line.
    ASSERT_GE(printed.size(), line.size()) << what << "\n" << printed;
    EXPECT_EQ(printed.substr(printed.size() - line.size()), line) << what << "\n" << printed;
}

void SpoolingModeTest::WalkFailureTable(const std::vector<FailureCase>& cases,
                                        const std::function<void()>& prepare)
{
    for (const FailureCase& c : cases) {
        ScopedTempCwd caseDirectory;
        SetUp();
        prepare();
        int descriptorsBefore = OpenDescriptorCount();
        ArmFailure(c);
        EXPECT_EQ(Run(), c.code) << c.what;
        ExpectPrintedLast(c.line, c.what);

        // The test build does nothing on a failing call: a close that fails leaves its file
        // open, a free that fails its memory held, and the run must not try either again.
        int leftOpen = FailsPlatformCall(c, CALL_DosClose) ? 1 : 0;
        EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore + leftOpen)
            << c.what << ": a spool file is still open";
        // A failing allocation is counted as a call but yields no buffer: if the second fails, two
        // calls leave one buffer to release.
        ULONG allocated = PlatformCallCount(CALL_DosAllocMem) -
                          (FailsPlatformCall(c, CALL_DosAllocMem) ? 1 : 0);
        ULONG released = PlatformCallCount(CALL_DosFreeMem) +
                         (c.traceEntry && c.entry == TRACE_ENTRY_FREE_SEGMENT ? 1 : 0);
        EXPECT_EQ(released, allocated) << c.what << ": every buffer is released once";

        // A failed run may leave scripted copies untaken; clearing them here keeps TearDown's
        // check from failing.
        ResetScriptedFacility();
        TearDown();
    }
}
