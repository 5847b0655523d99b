// What the in-process tests of both spooling modes share: a fixture that puts the test builds
// of the platform layer and the facility back before every run, and the walk of a failure
// table ("the n-th call fails with code c") through a mode.
#pragma once

#include "kerneltrace/scriptedfacility.h"
#include "platform/os2def.h"
#include "platform/platformtest.h"
#include "spooler/options.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// One row of a failure table: the n-th call of a kernel trace entry, or of a platform call,
// fails with `code`; the run must return the code with `line` printed last.
struct FailureCase {
    const char* what;
    bool traceEntry; // a kernel trace entry fails, else a platform call
    TraceEntry entry;
    PlatformCall call;
    ULONG n;
    ULONG code;
    const char* line;
};

class SpoolingModeTest : public testing::Test {
protected:
    ScopedTempCwd directory;
    SpoolOptions options;
    std::string printed;

    // A fresh run: Ctrl+C reaches the interrupt handler as in a spooling run, the test builds
    // are reset, running is set and the options are the defaults.
    void SetUp() override;
    // Every scripted copy was taken; the test builds are reset and running is set again.
    void TearDown() override;
    // Runs the mode under test on `options`, with what it printed in `printed`.
    virtual ULONG Run() = 0;
    // The run printed `line` last.
    void ExpectPrintedLast(const std::string& line, const std::string& what);

    // Walks the cases through the mode, each in a directory of its own: the fixture is set up
    // afresh, `prepare` sets the options and scripts the copies, the case's failure is armed
    // and the mode runs. Each run must return its code with its line printed last, and leave
    // nothing behind: every buffer it had released once, every spool file closed.
    void WalkFailureTable(const std::vector<FailureCase>& cases,
                          const std::function<void()>& prepare);
};
