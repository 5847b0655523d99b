// What the in-process tests of combining share: spool files made to order, the run with its
// output captured, and the checks of what it left.
#pragma once

#include "platform/os2def.h"
#include "platform/platformtest.h"
#include "spooler/options.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

// Inline, so that they are made before the tables of any file that includes this one.
inline const std::string COMBINED = "TRACEBUF.TRC";
inline const std::string EARLIER_COMBINED = "an earlier combined file, longer than any made here " +
                                            std::string(300, '=');
inline const std::string COPY_LINE =
    "Only TRACEBUF.000 to combine. Copying TRACEBUF.000 to TRACEBUF.TRC\n";
inline const std::string CREATED_LINE = "Combined trace file TRACEBUF.TRC created.\n";

// 2026-03-14 12:minute:second.hundredths; the day of the week and time zone vary with the
// file so that only the compared fields decide.
DATETIME At(int minute, int second = 0, int hundredths = 0);

// A payload of a few bytes that names its file and differs in length from file to file.
std::string Payload(int n);

std::string Header(ULONG length, const DATETIME& dateTime);

// A used spool file as a spooler leaves it, with bytes of an earlier, longer write behind the
// valid part (which combining must not take).
std::string UsedFile(int n, const DATETIME& dateTime);

// An unused spool file: length 0, as pre-allocation leaves it.
std::string UnusedFile();

const UCHAR* Bytes(const std::string& text);

// What TRACEBUF.TRC must hold: the header of the last file appended with the size of the whole
// file as its length, then the payloads in the given order.
std::string ExpectedCombined(const std::string& directory, const std::vector<int>& order);

std::set<std::string> DirectoryEntries(const std::string& path);

// Every file of a directory with its contents.
using FileSnapshot = std::vector<std::pair<std::string, std::string>>;

FileSnapshot Snapshot(const std::string& path);

std::string UpperCase(std::string text);

// What a run printed in all, and the part of it that had reached the output when the run
// returned: only the run's flushes put lines there.
struct Printed {
    std::string flushed;
    std::string all;
};

ULONG RunCaptured(const SpoolOptions& options, Printed& printed);

std::string RunLine(int start, int end);

std::string Unused(int n);

class Combining : public testing::Test {
protected:
    ScopedTempCwd directory;
    SpoolOptions options;
    Printed printed;

    void SetUp() override;
    void TearDown() override { ResetPlatformTest(); }
    ULONG Run() { return RunCaptured(options, printed); }
};
