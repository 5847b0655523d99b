// End-to-end tests that spool the real system trace buffer with the installed programs.
#pragma once

#include "tests/support/runprogram.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// The installed keltrace with these arguments.
ProgramResult Keltrace(const std::vector<std::string>& arguments);

// The installed kelhalt, repeated while the spooler's watcher has not yet created its
// semaphore (exit 187); fails the test on any other outcome.
void StopWithKelhalt();

// Polls the facility until the spooler `pid` is its synchronous reader inside the spooling
// loop: waiting for a block, or past the first `deliveredBefore` delivered; fails the test
// after 20 seconds.
void AwaitSynchronousReader(pid_t pid, uint64_t deliveredBefore = 0);

// Each test spools a freshly defined system trace buffer, its private namespace's own, in a
// directory of its own; the buffer is removed when the test ends, also when it fails.
class SpoolingRunTest : public testing::Test {
protected:
    ScopedTempCwd directory;
    void SetUp() override;
    void TearDown() override;
};
