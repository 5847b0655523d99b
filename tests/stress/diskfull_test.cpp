// A full file system under spooling and combining: a small tmpfs of the test's own as the
// directory. Each failure is its one line with rc=112 (ERROR_DISK_FULL) and exit code 112;
// nothing crashes, files written before stay as they were, and combining leaves no temporary
// file. Needs root to mount; skipped otherwise.
#include "tests/stress/stress.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string BANNER = "TRACE Spooler. Version: 4.1\n\n";
const long PAGE = 4096;

class FullDisk : public SpoolingRunTest {
protected:
    std::string small;    // the mount point
    bool mounted = false;

    void SetUp() override
    {
        SpoolingRunTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        Keltrace({"off"});
        ASSERT_EQ(Keltrace({"on", "--flush-ms", "5"}).exitStatus, 0);
        if (geteuid() != 0) {
            GTEST_SKIP() << "mounting a small tmpfs needs root";
        }
        small = directory.path + "/small";
        ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
        if (mount("kelvard-full", small.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
        }
        mounted = true;
    }

    void TearDown() override
    {
        if (mounted && chdir(directory.path.c_str()) == 0) {
            EXPECT_EQ(umount2(small.c_str(), MNT_DETACH), 0) << strerror(errno);
        }
        SpoolingRunTest::TearDown();
    }

    // Gives the empty file system room for `pages` pages of data.
    void Resize(long pages)
    {
        std::string options = "size=" + std::to_string(pages * PAGE) + ",mode=0700";
        ASSERT_EQ(mount("kelvard-full", small.c_str(), "tmpfs", MS_REMOUNT, options.c_str()), 0)
            << strerror(errno);
    }
};

// Writes a file `name` until the file system is full.
void FillUp(const std::string& name)
{
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string chunk(65536, 'f');
    ssize_t wrote;
    while ((wrote = write(fd, chunk.data(), chunk.size())) > 0) {
    }
    int error = errno;
    close(fd);
    ASSERT_EQ(error, ENOSPC);
}

// The names in a directory, . and .. aside.
std::set<std::string> Names(const std::string& path)
{
    std::set<std::string> names;
    DIR* directory = opendir(path.c_str());
    EXPECT_NE(directory, nullptr) << path;
    while (directory != nullptr) {
        struct dirent* entry = readdir(directory);
        if (entry == nullptr) {
            break;
        }
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.insert(name);
        }
    }
    if (directory != nullptr) {
        closedir(directory);
    }
    return names;
}

// Reads the spooler's lines until `wanted` of them began with `prefix`; returns how many did.
int ReadWrittenLines(StartedProgram& spooler, const std::string& prefix, int wanted)
{
    int seen = 0;
    for (int lines = 0; seen < wanted && lines < 40 * wanted; lines++) {
        if (ReadLine(spooler).compare(0, prefix.size(), prefix) == 0) {
            seen++;
        }
    }
    return seen;
}

TEST_F(FullDisk, AsynchronousSpoolingFailsAtOpenWhenTheFilesDoNotFit)
{
    // Each 64574-byte spool file takes 16 pages: four fit, the fifth does not.
    ASSERT_NO_FATAL_FAILURE(Resize(4 * 16 + 8));
    WriteWholeFile(small + "/TRACEBUF.TRC", "an earlier combined file");
    ProgramResult run = RunProgram(StagedProgram("kelvard"), {"/T5", "/F10"}, small);
    EXPECT_EQ(run.exitStatus, 112);
    std::string last = "Unable to Open output file TRACEBUF.004. rc=112\n";
    ASSERT_GE(run.output.size(), last.size()) << run.output;
    EXPECT_EQ(run.output.substr(run.output.size() - last.size()), last) << run.output;
    EXPECT_EQ(ReadWholeFile(small + "/TRACEBUF.TRC"), "an earlier combined file");
}

TEST_F(FullDisk, AsynchronousSpoolingGoesOnWhenTheDiskFillsAfterItsFilesAreOpen)
{
    ASSERT_NO_FATAL_FAILURE(Resize(256));
    ASSERT_EQ(chdir(small.c_str()), 0);
    StartedProgram generator;
    ASSERT_NO_FATAL_FAILURE(StartGenerator(generator, 20000));
    StartedProgram spooler;
    ASSERT_NO_FATAL_FAILURE(StartSpooler(spooler, ASYNCHRONOUS, {"/T5", "/F4"}));
    ASSERT_NO_FATAL_FAILURE(FillUp("filler"));
    // The files' room was taken when they were opened: the ring is written round twice more.
    EXPECT_EQ(ReadWrittenLines(spooler, "Last file written: ", 8), 8);
    ASSERT_NO_FATAL_FAILURE(StopWithKelhalt());
    std::string rest;
    ASSERT_EQ(FinishProgram(spooler, &rest), 0) << rest;
    ASSERT_NO_FATAL_FAILURE(StopGenerator(generator));
    SpoolFilesSeen seen = ExpectSpoolFilesComplete(ASYNCHRONOUS, 4);
    EXPECT_EQ(seen.used, 4);

    // Combining into the full file system fails at its first write and leaves nothing.
    std::vector<std::string> before;
    for (int n = 0; n < 4; n++) {
        before.push_back(ReadWholeFile(SpoolName(n)));
    }
    ProgramResult combine = RunProgram(StagedProgram("kelvard"), {"/C"});
    EXPECT_EQ(combine.exitStatus, 112);
    std::string last = "Unable to write output buffer. rc=112\n";
    ASSERT_GE(combine.output.size(), last.size()) << combine.output;
    EXPECT_EQ(combine.output.substr(combine.output.size() - last.size()), last)
        << combine.output;
    EXPECT_EQ(Names("."), (std::set<std::string>{"TRACEBUF.000", "TRACEBUF.001", "TRACEBUF.002",
                                                 "TRACEBUF.003", "filler"}));
    for (int n = 0; n < 4; n++) {
        EXPECT_TRUE(ReadWholeFile(SpoolName(n)) == before[n]) << SpoolName(n) << " changed";
    }
    // With room again it succeeds.
    ASSERT_EQ(unlink("filler"), 0);
    ExpectCombineSucceeds();
    std::string why;
    EXPECT_TRUE(CombinedFileMatchesSpoolFiles(4, &why)) << why;
}

TEST_F(FullDisk, SynchronousSpoolingFailsAtTheWriteThatDoesNotFit)
{
    // Full blocks (the default flush period is longer than a block takes to fill): each 256 KB
    // spool file grows from its 16 pages at open by 47 more. Room for the four files at open,
    // the first one grown, and part of the second.
    Keltrace({"off"});
    ASSERT_EQ(Keltrace({"on"}).exitStatus, 0);
    ASSERT_NO_FATAL_FAILURE(Resize(4 * 16 + 47 + 20));
    ASSERT_EQ(chdir(small.c_str()), 0);
    StartedProgram generator;
    ASSERT_NO_FATAL_FAILURE(StartGenerator(generator, 50000));
    ProgramResult run = RunProgram(StagedProgram("kelvard"), {"/B256", "/F4"});
    ASSERT_NO_FATAL_FAILURE(StopGenerator(generator));
    EXPECT_EQ(run.exitStatus, 112);
    std::string last = "Unable to write output buffer. rc=112\n";
    ASSERT_GE(run.output.size(), last.size()) << run.output;
    EXPECT_EQ(run.output.substr(run.output.size() - last.size()), last) << run.output;

    // The file whose write failed holds a valid header over a payload cut short; the files
    // written before it are whole.
    int failed = CountLines(run.output, "TRACEBUF.") % 4;
    for (int n = 0; n < 4; n++) {
        std::string why;
        SpoolFileState state = CheckSpoolFile(SYNCHRONOUS, SpoolName(n), &why);
        if (n == failed) {
            EXPECT_EQ(state, FILE_TORN) << SpoolName(n) << why;
        } else {
            EXPECT_TRUE(state == FILE_USED || state == FILE_UNUSED) << SpoolName(n) << why;
        }
    }
    // Combining, from a directory with room, refuses the cut file by name.
    ProgramResult combine =
        RunProgram(StagedProgram("kelvard"), {"/C", "/D" + small}, directory.path);
    EXPECT_EQ(combine.exitStatus, 8);
    last = "Invalid trace buffer file " + SpoolName(failed) + ".\n";
    ASSERT_GE(combine.output.size(), last.size()) << combine.output;
    EXPECT_EQ(combine.output.substr(combine.output.size() - last.size()), last)
        << combine.output;
    EXPECT_EQ(FileSize(directory.path + "/TRACEBUF.TRC"), -1);
}

TEST_F(FullDisk, CombiningFailsWithoutLeavingAFileAndKeepsTheEarlierOne)
{
    // Three spool files outside the small file system, and one copy of the first alone.
    ProgramResult spool = RunProgram(StagedProgram("kelvard"), {"/T5", "/F3", "/N"});
    ASSERT_EQ(spool.exitStatus, 0) << spool.output;
    std::string lone = directory.path + "/lone";
    ASSERT_EQ(mkdir(lone.c_str(), 0700), 0);
    WriteWholeFile(lone + "/TRACEBUF.000", ReadWholeFile("TRACEBUF.000"));

    // Room for the earlier TRACEBUF.TRC and less than one spool file.
    ASSERT_NO_FATAL_FAILURE(Resize(12));
    const std::string earlier(5000, 'e');
    WriteWholeFile(small + "/TRACEBUF.TRC", earlier);
    const struct {
        std::string from;
        std::string output;
    } cases[] = {
        {directory.path, "Combining files: TRACEBUF.000 through TRACEBUF.002\n"
                         "Unable to write output buffer. rc=112\n"},
        {lone, "Only TRACEBUF.000 to combine. Copying TRACEBUF.000 to TRACEBUF.TRC\n"
               "DosCopy failed, rc=112l\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        ProgramResult combine = RunProgram(StagedProgram("kelvard"), {"/C", "/D" + c.from}, small);
        EXPECT_EQ(combine.exitStatus, 112);
        EXPECT_EQ(combine.output, BANNER + c.output);
        EXPECT_EQ(Names(small), std::set<std::string>{"TRACEBUF.TRC"}) << "a file left behind";
        EXPECT_TRUE(ReadWholeFile(small + "/TRACEBUF.TRC") == earlier) << "the earlier one changed";
    }
}

} // namespace
