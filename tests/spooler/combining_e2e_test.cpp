// The installed kelvard combining what it spooled from the real system trace buffer: a ring of
// five files written until it wrapped, joined in time order; and, while the spooler still holds
// its files, a combining run that finds none.
#include "tests/support/files.h"
#include "tests/support/runprogram.h"
#include "tests/support/spoolingrun.h"
#include "tests/support/startprogram.h"
#include "tests/support/tempdir.h"
#include "tracefile/spoolheader.h"
#include "tracefile/stda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const std::string BANNER = "TRACE Spooler. Version: 4.1\n\n";
const int RING = 5;

const uint8_t* Bytes(const std::string& file)
{
    return reinterpret_cast<const uint8_t*>(file.data());
}

// The copyNumber of the STDA copy that a payload holds: copies are numbered as the facility
// hands them over, so the number rises with time.
uint32_t CopyNumber(const std::string& file, size_t payloadOffset)
{
    uint32_t copyNumber = 0;
    memcpy(&copyNumber, file.data() + payloadOffset + offsetof(StdaHeader, copyNumber),
           sizeof copyNumber);
    return copyNumber;
}

std::string RunLine(int start, int end)
{
    char line[80];
    snprintf(line, sizeof line, "Combining files: TRACEBUF.%03d through TRACEBUF.%03d\n", start,
             end);
    return line;
}

using CombiningEndToEnd = SpoolingRunTest;

// Reads the spooler's lines until it has written `until` spool files since it started, in ring
// order; `written` counts them.
void ReadWrites(StartedProgram& spooler, int& written, int until)
{
    const std::string prefix = "Last file written: ";
    for (int lines = 0; written < until && lines < 4 * until + 20; lines++) {
        std::string line = ReadLine(spooler);
        if (line.compare(0, prefix.size(), prefix) == 0) {
            ASSERT_EQ(line, prefix + SpoolName(written % RING));
            written++;
        }
    }
    ASSERT_EQ(written, until);
}

TEST_F(CombiningEndToEnd, JoinsAWrappedRingInTimeOrder)
{
    StartedProgram spooler;
    StartProgram(spooler, StagedProgram("kelvard"), {"/T20", "/F5"});
    int written = 0;
    ASSERT_NO_FATAL_FAILURE(ReadWrites(spooler, written, 1));
    ProgramResult generate =
        Keltrace({"generate", "--rate", "4000", "--size", "64", "--count", "2000"});
    ASSERT_EQ(generate.exitStatus, 0) << generate.errors;

    // The spooler holds every spool file open for writing: none can be opened to combine.
    ProgramResult whileSpooling = RunProgram(StagedProgram("kelvard"), {"/C"});
    EXPECT_EQ(whileSpooling.exitStatus, 4);
    EXPECT_EQ(whileSpooling.output, BANNER + "TRACEBUF.nnn file(s) not found.\n");
    // The line is the system's; what to do about it goes to standard error.
    EXPECT_EQ(whileSpooling.errors,
              "kelvard: a running spooler is using the spool files (it holds TRACEBUF.000 open "
              "for writing); 'kelhalt' stops it\n");
    EXPECT_EQ(FileSize("TRACEBUF.TRC"), -1);

    // Past the wrap, so that in general the oldest file is not TRACEBUF.000.
    ASSERT_NO_FATAL_FAILURE(ReadWrites(spooler, written, RING + 3));
    ASSERT_NO_FATAL_FAILURE(StopWithKelhalt());
    std::string rest;
    ASSERT_EQ(FinishProgram(spooler, &rest), 0) << rest;

    std::vector<std::string> files;
    std::vector<int> order;
    for (int n = 0; n < RING; n++) {
        files.push_back(ReadWholeFile(SpoolName(n)));
        ASSERT_TRUE(IsSpoolFileHeaderValid(Bytes(files[n]))) << SpoolName(n);
        ASSERT_GT(SpoolFileLength(Bytes(files[n])), offsetof(StdaHeader, copyNumber) + 4);
        order.push_back(n);
    }
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return CopyNumber(files[a], SPOOL_HEADER_SIZE) < CopyNumber(files[b], SPOOL_HEADER_SIZE);
    });

    ProgramResult combine = RunProgram(StagedProgram("kelvard"), {"/C"});
    ASSERT_EQ(combine.exitStatus, 0) << combine.output;
    int oldest = order.front();
    std::string runs = RunLine(oldest, RING - 1) + (oldest > 0 ? RunLine(0, oldest - 1) : "");
    EXPECT_EQ(combine.output, BANNER + runs + "Combined trace file TRACEBUF.TRC created.\n");

    std::string combined = ReadWholeFile("TRACEBUF.TRC");
    ASSERT_GE(combined.size(), SPOOL_HEADER_SIZE);
    EXPECT_EQ(SpoolFileLength(Bytes(combined)), combined.size());
    // The header is the newest file's, its length aside.
    const std::string& newest = files[order.back()];
    EXPECT_EQ(combined.substr(4, SPOOL_HEADER_SIZE - 4), newest.substr(4, SPOOL_HEADER_SIZE - 4));
    size_t offset = SPOOL_HEADER_SIZE;
    uint32_t previousCopy = 0;
    for (int n : order) {
        size_t length = SpoolFileLength(Bytes(files[n]));
        ASSERT_LE(offset + length, combined.size()) << SpoolName(n);
        EXPECT_TRUE(combined.compare(offset, length, files[n], SPOOL_HEADER_SIZE, length) == 0)
            << "payload of " << SpoolName(n) << " at " << offset;
        uint32_t copy = CopyNumber(combined, offset);
        EXPECT_GT(copy, previousCopy) << "the copies rise from payload to payload";
        previousCopy = copy;
        offset += length;
    }
    EXPECT_EQ(offset, combined.size());

    // The same files through /D from another directory: the option arrives upper-cased and
    // still names this directory, and TRACEBUF.TRC is made where kelvard runs.
    std::string elsewhere = directory.path + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ProgramResult fromElsewhere =
        RunProgram(StagedProgram("kelvard"), {"/C", "/D" + directory.path + "\\"}, elsewhere);
    EXPECT_EQ(fromElsewhere.exitStatus, 0) << fromElsewhere.output;
    EXPECT_EQ(fromElsewhere.output, combine.output);
    EXPECT_TRUE(ReadWholeFile(elsewhere + "/TRACEBUF.TRC") == combined);
    EXPECT_TRUE(ReadWholeFile("TRACEBUF.TRC") == combined) << "the first one is untouched";
}

} // namespace
