// Running the kelfmt of this build in a test's own temporary directory, with TZ=UTC so that
// the wall-clock times it prints are the same on every machine.
#pragma once

#include "tests/support/runprogram.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

ProgramResult Kelfmt(const std::vector<std::string>& arguments);

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// The texts of the user events in kelfmt's output, in the order shown.
std::vector<std::string> ShownTexts(const std::string& output);

class KelfmtTest : public testing::Test {
protected:
    ScopedTempCwd directory;
    void SetUp() override;
};
