// kill -9 of a spooling run at random moments, in each mode, while keltrace generate feeds the
// buffer. Every spool file reported written before the kill must still be whole and carry
// sound STDA copies or blocks; only the one file that may have been in writing at the kill can
// be cut. Combining then either makes a TRACEBUF.TRC that is exactly the spool files, or
// refuses a cut file by name; a cut payload that the stamp cannot show is caught by kelfmt.
#include "tests/stress/stress.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <iostream>

namespace {

const int ROUNDS = 30;
const int FILES = 40; // more than a round writes: the ring never wraps, no file is rewritten
const int MAX_DELAY_US = 30000;

struct ModeCase {
    StressMode mode;
    std::vector<std::string> arguments;
    std::string writtenLine; // the progress line after file n is written, before its number
    const char* name;
};

void PrintTo(const ModeCase& c, std::ostream* out)
{
    *out << c.name;
}

class KillsAtRandomMoments : public SpoolingRunTest, public testing::WithParamInterface<ModeCase> {
protected:
    void SetUp() override
    {
        SpoolingRunTest::SetUp();
        Keltrace({"off"});
        ASSERT_EQ(Keltrace({"on", "--flush-ms", "5"}).exitStatus, 0);
    }
};

// Names in the current directory other than the spool files and TRACEBUF.TRC.
std::vector<std::string> StrayFiles()
{
    std::vector<std::string> stray;
    DIR* directory = opendir(".");
    EXPECT_NE(directory, nullptr);
    if (directory == nullptr) {
        return stray;
    }
    while (struct dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        bool spool = name.size() == 12 && name.compare(0, 9, "TRACEBUF.") == 0 &&
                     name.find_first_not_of("0123456789", 9) == std::string::npos;
        if (name != "." && name != ".." && name != "TRACEBUF.TRC" && !spool) {
            stray.push_back(name);
        }
    }
    closedir(directory);
    return stray;
}

TEST_P(KillsAtRandomMoments, LeaveWrittenFilesWholeAndCombiningSound)
{
    const ModeCase& c = GetParam();
    std::mt19937_64 random(StressSeed(c.name));
    StartedProgram generator;
    ASSERT_NO_FATAL_FAILURE(StartGenerator(generator, 20000));

    int filesChecked = 0;
    int reported = 0;
    int inFlightWhole = 0;
    int inFlightCut = 0;
    int combined = 0;
    int refused = 0;
    int nothingToCombine = 0;
    int rounds = 0;
    for (int round = 0; round < ROUNDS && !HasFailure(); round++) {
        SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
        ScopedTempCwd roundDirectory;
        StartedProgram spooler;
        ASSERT_NO_FATAL_FAILURE(StartSpooler(spooler, c.mode, c.arguments));
        WaitRandomMoment(random, MAX_DELAY_US);
        ASSERT_EQ(kill(spooler.pid, SIGKILL), 0);
        std::string rest;
        ASSERT_EQ(FinishProgram(spooler, &rest), 128 + SIGKILL) << rest;
        rounds++;

        // Files 0 ... written - 1 were reported written; file `written` may have been in
        // writing; the files above were never touched.
        int written = CountLines(rest, c.writtenLine);
        ASSERT_LT(written, FILES) << "the ring wrapped";
        reported += written;
        SpoolFileState inFlight = FILE_UNUSED;
        for (int n = 0; n < FILES; n++) {
            std::string why;
            SpoolFileState state = CheckSpoolFile(c.mode, SpoolName(n), &why);
            filesChecked++;
            if (n < written) {
                EXPECT_EQ(state, FILE_USED) << SpoolName(n) << " was reported written: " << why;
            } else if (n == written) {
                EXPECT_NE(state, FILE_MISSING) << SpoolName(n);
                inFlight = state;
            } else {
                EXPECT_EQ(state, FILE_UNUSED) << SpoolName(n) << " was never written: " << why;
            }
        }
        bool cut = inFlight == FILE_TORN || inFlight == FILE_BAD;
        inFlightWhole += inFlight == FILE_USED;
        inFlightCut += cut;

        ProgramResult combine = RunProgram(StagedProgram("kelvard"), {"/C"});
        if (combine.exitStatus == 0) {
            combined++;
            std::string why;
            EXPECT_TRUE(CombinedFileMatchesSpoolFiles(FILES, &why)) << why;
            // The formatter checks every copy whole: a cut one never passes unseen.
            ProgramResult format = RunProgram(StagedProgram("kelfmt"), {"TRACEBUF.TRC"});
            EXPECT_EQ(format.exitStatus, cut ? 1 : 0) << format.errors;
        } else if (combine.exitStatus == 8) {
            refused++;
            EXPECT_TRUE(cut) << combine.output;
            EXPECT_NE(combine.output.find("Invalid trace buffer file " + SpoolName(written) +
                                          ".\n"),
                      std::string::npos)
                << combine.output;
            EXPECT_EQ(FileSize("TRACEBUF.TRC"), -1);
        } else {
            nothingToCombine++;
            EXPECT_EQ(combine.exitStatus, 4) << combine.output;
            EXPECT_EQ(written, 0);
            EXPECT_NE(inFlight, FILE_USED);
            EXPECT_NE(combine.output.find("No used TRACEBUF.nnn files found.\n"),
                      std::string::npos)
                << combine.output;
        }
        EXPECT_EQ(StrayFiles(), std::vector<std::string>()) << "left behind by combining";
    }

    // The killed spoolers left neither a stop semaphore nor a reader registration behind: a
    // new run starts and kelhalt ends it in order.
    {
        ScopedTempCwd lastDirectory;
        StartedProgram spooler;
        ASSERT_NO_FATAL_FAILURE(StartSpooler(spooler, c.mode, c.arguments));
        ASSERT_NO_FATAL_FAILURE(StopWithKelhalt());
        std::string rest;
        EXPECT_EQ(FinishProgram(spooler, &rest), 0) << rest;
    }
    ASSERT_NO_FATAL_FAILURE(StopGenerator(generator));
    std::cout << c.name << ": " << rounds << " kills; spool files checked " << filesChecked
              << ", " << reported << " reported written and found whole; at the kill "
              << inFlightWhole << " whole but unreported, " << inFlightCut
              << " cut; combining: " << combined << " combined, " << refused
              << " refused a cut file, " << nothingToCombine << " had nothing to combine"
              << std::endl;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, KillsAtRandomMoments,
    testing::Values(
        ModeCase{ASYNCHRONOUS, {"/T5", "/F40"}, "Last file written: TRACEBUF.", "asynchronous"},
        ModeCase{SYNCHRONOUS, {"/B64", "/F40"}, "TRACEBUF.", "synchronous"}),
    [](const testing::TestParamInfo<ModeCase>& param) { return std::string(param.param.name); });

} // namespace
