// The installed kelvard spooling the real system trace buffer: a ring written once with /N,
// quiet mode, stops by kelhalt and by Ctrl+C during a long sleep, and every record that
// keltrace generate wrote found in the spool files or counted as overwritten.
#include "tests/support/files.h"
#include "tests/support/runprogram.h"
#include "tests/support/spoolingrun.h"
#include "tests/support/startprogram.h"
#include "tests/support/stdarecords.h"
#include "tests/support/tempdir.h"
#include "tracefile/spoolheader.h"

#include <gtest/gtest.h>

#include <csignal>
#include <grp.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const std::string BANNER = "TRACE Spooler. Version: 4.1\n\n";

using SpoolingRun = SpoolingRunTest;

// The header of spool file n, checked: valid stamp, given length, 64574 bytes in all.
std::string SpoolFile(int n)
{
    std::string file = ReadWholeFile(SpoolName(n));
    EXPECT_EQ(file.size(), 64574u) << SpoolName(n);
    return file;
}

const uint8_t* Bytes(const std::string& file)
{
    return reinterpret_cast<const uint8_t*>(file.data());
}

TEST_F(SpoolingRun, WithSlashNWritesEveryFileOnceInOrderAndEnds)
{
    ProgramResult run = RunProgram(StagedProgram("kelvard"), {"/T20", "/N", "/F3"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(WithoutSelectors(run.output),
              BANNER +
                  "3 Trace files specified.\nFixed time spooling of 20ms specified.\n\n"
                  "Press CTRL+C to end KELVARD.\n\nLocal trace buffer segment: *\n"
                  "Sleep time: 20\nLast file written: TRACEBUF.000\n"
                  "Sleep time: 20\nLast file written: TRACEBUF.001\n"
                  "Sleep time: 20\nLast file written: TRACEBUF.002\nSleep time: 20\n");
    std::string previous;
    for (int n = 0; n < 3; n++) {
        std::string file = SpoolFile(n);
        ASSERT_EQ(file.size(), 64574u);
        EXPECT_TRUE(IsSpoolFileHeaderValid(Bytes(file))) << n;
        // The default STDA is 64548 bytes: end 64547, length end + 1.
        EXPECT_EQ(SpoolFileLength(Bytes(file)), 64548u) << n;
        EXPECT_TRUE(DecodeStda(Bytes(file) + 26, 64548).sound) << n;
        if (!previous.empty()) {
            EXPECT_LE(CompareSpoolFileTimes(Bytes(previous), Bytes(file)), 0) << n;
        }
        previous = file;
    }
    EXPECT_EQ(FileSize(SpoolName(3)), -1);
}

TEST_F(SpoolingRun, HelpAndVersionRequestsStartNoSpoolerWhileABufferIsDefined)
{
    const std::vector<std::vector<std::string>> requests = {
        {"--help"}, {"-h"}, {"-H"}, {"--version"}, {"/B64", "--HELP"}};
    for (const std::vector<std::string>& arguments : requests) {
        std::string label = testing::PrintToString(arguments);
        WriteWholeFile(SpoolName(0), "the run before");
        StartedProgram kelvard;
        StartProgram(kelvard, StagedProgram("kelvard"), arguments);
        std::string output;
        EXPECT_EQ(FinishProgram(kelvard, &output, 5), 0) << label;
        EXPECT_EQ(output.compare(0, BANNER.size(), BANNER), 0) << label << "\n" << output;
        EXPECT_EQ(output.find("segment"), std::string::npos) << label << "\n" << output;
        EXPECT_EQ(ReadWholeFile(SpoolName(0)), "the run before") << label;
        EXPECT_EQ(FileSize(SpoolName(1)), -1) << label;
    }
    // None of them holds the termination semaphore.
    EXPECT_EQ(RunProgram(StagedProgram("kelhalt"), {}).exitStatus, 187);
}

TEST_F(SpoolingRun, QuietModePrintsOnlyTheStartupLines)
{
    ProgramResult run = RunProgram(StagedProgram("kelvard"), {"/Q", "/T20", "/N", "/F2"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(WithoutSelectors(run.output),
              BANNER + "2 Trace files specified.\nQuiet mode specified.\n"
                       "Fixed time spooling of 20ms specified.\n\nPress CTRL+C to end KELVARD."
                       "\n\nLocal trace buffer segment: *\n");
    for (int n = 0; n < 2; n++) {
        EXPECT_TRUE(IsSpoolFileHeaderValid(Bytes(SpoolFile(n)))) << n;
    }
}

// Waits in a 60-second sleep; the stop must end the run in order, with the pass in progress
// written and the spool files complete.
void ExpectOrderlyEndOfLongSleep(StartedProgram& spooler, bool announced)
{
    if (announced) {
        EXPECT_EQ(ReadLine(spooler), "KELVARD termination requested");
    }
    EXPECT_EQ(ReadLine(spooler), "Last file written: TRACEBUF.000");
    EXPECT_EQ(ReadLine(spooler), "Sleep time: 60000");
    std::string rest;
    EXPECT_EQ(FinishProgram(spooler, &rest), 0);
    EXPECT_EQ(rest, "");
    std::string written = SpoolFile(0);
    EXPECT_TRUE(IsSpoolFileHeaderValid(Bytes(written)));
    EXPECT_EQ(SpoolFileLength(Bytes(SpoolFile(1))), 0u) << "never written: unused";
}

void StartLongSleeper(StartedProgram& spooler)
{
    StartProgram(spooler, StagedProgram("kelvard"), {"/T60000", "/F2"});
    ReadThrough(spooler, "Sleep time: 60000");
}

TEST_F(SpoolingRun, KelhaltDuringALongSleepEndsTheRunInOrder)
{
    StartedProgram spooler;
    StartLongSleeper(spooler);
    StopWithKelhalt();
    ExpectOrderlyEndOfLongSleep(spooler, true);
}

TEST_F(SpoolingRun, CtrlCDuringALongSleepEndsTheRunInOrder)
{
    StartedProgram spooler;
    StartLongSleeper(spooler);
    ASSERT_EQ(kill(spooler.pid, SIGINT), 0);
    ExpectOrderlyEndOfLongSleep(spooler, false);
}

TEST_F(SpoolingRun, EveryGeneratedRecordIsSpooledOrCountedAsOverwritten)
{
    StartedProgram spooler;
    StartProgram(spooler, StagedProgram("kelvard"), {"/T20", "/F250"});
    // Records written before the set-up copy are not spooled: wait for it.
    ReadThrough(spooler, "Sleep time: 20");
    ProgramResult generate =
        Keltrace({"generate", "--rate", "20000", "--size", "64", "--count", "20000"});
    ASSERT_EQ(generate.exitStatus, 0) << generate.errors;
    StopWithKelhalt();
    std::string rest;
    ASSERT_EQ(FinishProgram(spooler, &rest), 0) << rest;

    std::set<uint64_t> sequences;
    uint64_t overwritten = 0;
    int files = 0;
    for (int n = 0; n < 250; n++) {
        std::string file = SpoolFile(n);
        if (SpoolFileLength(Bytes(file)) == 0) {
            continue;
        }
        files++;
        DecodedStda copy = DecodeStda(Bytes(file) + 26, 64548);
        ASSERT_TRUE(copy.sound) << SpoolName(n);
        overwritten += copy.overwritten;
        for (uint64_t sequence : copy.sequences) {
            EXPECT_TRUE(sequences.insert(sequence).second) << "record " << sequence << " twice";
        }
    }
    ASSERT_LT(files, 250) << "the ring wrapped; spooled files were rewritten";
    EXPECT_EQ(sequences.size() + overwritten, 20000u);
}

// A low soft limit of open files: the raise by the file count leaves room for the spool files
// beside the descriptors the spooler holds itself, and the run goes through.
TEST_F(SpoolingRun, ALowLimitOfOpenFilesIsRaisedEnoughForTheRing)
{
    for (const char* limit : {"--nofile=8:4096", "--nofile=12:4096", "--nofile=20:4096"}) {
        ScopedTempCwd runDirectory;
        ProgramResult run =
            RunProgram("/usr/bin/prlimit", {limit, StagedProgram("kelvard"), "/T1", "/N", "/F20",
                                            "/Q"});
        EXPECT_EQ(run.exitStatus, 0) << limit << "\n" << run.output << run.errors;
        for (int n = 0; n < 20; n++) {
            std::string file = SpoolFile(n);
            EXPECT_TRUE(IsSpoolFileHeaderValid(Bytes(file))) << limit << " " << SpoolName(n);
        }
    }
}

// The spool files let no more users read them than the system trace buffer does: its owner
// alone for a buffer of mode 0600, its group too for one defined with --group.
TEST_F(SpoolingRun, SpoolFilesAreNoMoreOpenThanTheBuffer)
{
    struct group* nogroup = getgrnam("nogroup");
    struct Case {
        std::vector<std::string> define;
        mode_t mode;
    };
    std::vector<Case> cases = {{{"on"}, 0600}};
    if (nogroup != nullptr) {
        cases.push_back({{"on", "--group", "nogroup"}, 0640});
    }
    mode_t savedMask = umask(022);
    for (const Case& c : cases) {
        ScopedTempCwd runDirectory;
        Keltrace({"off"});
        ASSERT_EQ(Keltrace(c.define).exitStatus, 0);
        ProgramResult run = RunProgram(StagedProgram("kelvard"), {"/T1", "/N", "/F2", "/P", "/Q"});
        ASSERT_EQ(run.exitStatus, 0) << run.output;
        for (int n = 0; n < 2; n++) {
            struct stat info = {};
            ASSERT_EQ(stat(SpoolName(n).c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, c.mode) << SpoolName(n);
            if (c.mode == 0640) {
                EXPECT_EQ(info.st_gid, nogroup->gr_gid) << SpoolName(n);
            }
        }
    }
    umask(savedMask);
}

} // namespace
