// kelfmt's failure lines: one line on standard error each, starting with "kelfmt: ".
#pragma once

#include "tools/kelfmt/formatrun.h"

#include <cstdint>

// Prints "kelfmt: FILE: offset N: MESSAGE" (events already formatted are written first, so
// the line stands where the trouble is), marks the run as having found bad input, and stops
// it unless --keep-going was given.
void ReportBadInput(FormatRun& run, const char* fileName, uint64_t offset, const char* format,
                    ...) __attribute__((format(printf, 4, 5)));

// Prints "kelfmt: FILE: MESSAGE" for a file as a whole (it cannot be opened, it is unused).
// Bad input when `bad`, with the same effect on the run as above.
void ReportFile(FormatRun& run, const char* fileName, bool bad, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Prints "kelfmt: MESSAGE (see 'kelfmt --help')" and returns KELFMT_USAGE_ERROR.
int ReportUsage(const char* format, ...) __attribute__((format(printf, 1, 2)));
