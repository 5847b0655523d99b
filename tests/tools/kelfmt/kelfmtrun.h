// Running the kelfmt of this build in a test's own temporary directory, with TZ=UTC so that
// the wall-clock times it prints are the same on every machine. A run that does not end within
// its time is killed and fails the test, so that no fault can hang the suite.
#pragma once

#include "tests/support/runprogram.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

constexpr int KELFMT_SECONDS = 60;

ProgramResult Kelfmt(const std::vector<std::string>& arguments);

// The same with standard output going to the file `outputPath` (for example /dev/full)
// instead of a pipe when it is not null, standard error to `errorsPath` likewise, and
// `seconds` to end in.
ProgramResult KelfmtWithOutput(const std::vector<std::string>& arguments,
                               const char* outputPath, const char* errorsPath = nullptr,
                               int seconds = KELFMT_SECONDS);

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// The texts of the user events in kelfmt's output, in the order shown.
std::vector<std::string> ShownTexts(const std::string& output);

class KelfmtTest : public testing::Test {
protected:
    ScopedTempCwd directory;
    void SetUp() override;
};
