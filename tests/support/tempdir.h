// A temporary directory per test, removed with everything in it when the test ends.
#pragma once

#include <string>

// Creates a new empty directory under TMPDIR (or /tmp) and returns its path.
std::string MakeTempDir();

// Removes the directory and everything below it; quiet when it does not exist.
void RemoveTree(const std::string& path);

// The current directory is set to a fresh temporary directory for the life of the record and
// put back (and the directory removed) when it goes.
struct ScopedTempCwd {
    std::string path;
    std::string previous;
    ScopedTempCwd();
    ~ScopedTempCwd();
    ScopedTempCwd(const ScopedTempCwd&) = delete;
    ScopedTempCwd& operator=(const ScopedTempCwd&) = delete;
};
