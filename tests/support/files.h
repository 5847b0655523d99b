// Small file helpers for tests.
#pragma once

#include <string>
#include <sys/types.h>

// Whole contents of a file; empty when it cannot be read (the test fails then).
std::string ReadWholeFile(const std::string& path);

// Writes `contents` to `path`, replacing it.
void WriteWholeFile(const std::string& path, const std::string& contents);

// Size of a file in bytes, or -1 when it does not exist.
off_t FileSize(const std::string& path);

// "TRACEBUF.nnn" for spool file number n.
std::string SpoolName(int n);

// `output` with the hexadecimal selector behind every "segment: " replaced by "*", since
// selectors differ from run to run.
std::string WithoutSelectors(const std::string& output);
