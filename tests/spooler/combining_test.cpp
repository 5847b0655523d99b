// Combining in-process: spool files made by the test in a temporary directory, RunCombining
// with its options set, standard output captured with what had been flushed when the run
// returned, and every failure line through the test build's fault injection.
#include "platform/doscalls.h"
#include "platform/platformtest.h"
#include "spooler/combining.h"
#include "spooler/options.h"
#include "tests/spooler/combiningsupport.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"
#include "tracefile/spoolheader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// One file of a scenario: its number and what it holds.
enum FileKind { USED, UNUSED, FOREIGN_STAMP };
struct SpoolFixture {
    int n;
    FileKind kind;
    int minute; // its date and time: 12:minute on the test's day
};

// A scenario: the files before, the options, and what must come out.
struct Scenario {
    const char* what;
    std::vector<SpoolFixture> files;
    LONG fileCount;           // 0: /C probes
    bool earlierCombined;     // a TRACEBUF.TRC is there before the run
    std::string output;       // everything printed
    ULONG code;               // the exit code
    std::vector<int> order;   // joined: the files whose payloads TRACEBUF.TRC holds, in order
    bool copied;              // TRACEBUF.TRC is TRACEBUF.000 byte for byte
    bool flushedAll;          // the last line is flushed, and with it everything before
};

void WriteFixtures(const std::string& path, const std::vector<SpoolFixture>& files)
{
    for (const SpoolFixture& file : files) {
        std::string contents = file.kind == UNUSED ? UnusedFile() : UsedFile(file.n, At(file.minute));
        if (file.kind == FOREIGN_STAMP) {
            contents[SPOOL_HEADER_STAMP_OFFSET + 5] ^= 0x01;
        }
        WriteWholeFile(path + "/" + SpoolName(file.n), contents);
    }
}

std::set<std::string> NamesOf(const FileSnapshot& files)
{
    std::set<std::string> names;
    for (const auto& file : files) {
        names.insert(file.first);
    }
    return names;
}

// Checks what a run left: in the current directory exactly `expectedHere` and TRACEBUF.TRC as
// the scenario says (an earlier one untouched on failure, so no temporary file either), and
// the spool files of `spoolDirectory` unchanged.
void ExpectFilesAfter(const Scenario& s, const std::string& spoolDirectory,
                      const FileSnapshot& spoolBefore, std::set<std::string> expectedHere)
{
    if (s.earlierCombined || !s.order.empty() || s.copied) {
        expectedHere.insert(COMBINED);
    }
    EXPECT_EQ(DirectoryEntries("."), expectedHere) << s.what;
    if (!s.order.empty()) {
        std::string combined = ReadWholeFile(COMBINED);
        EXPECT_EQ(combined, ExpectedCombined(spoolDirectory, s.order)) << s.what;
        EXPECT_EQ(SpoolFileLength(Bytes(combined)), combined.size()) << s.what;
    } else if (s.copied) {
        EXPECT_EQ(ReadWholeFile(COMBINED), ReadWholeFile(spoolDirectory + "/" + SpoolName(0)))
            << s.what;
    } else if (s.earlierCombined) {
        EXPECT_EQ(ReadWholeFile(COMBINED), EARLIER_COMBINED) << s.what << ": changed on failure";
    }
    for (const auto& file : spoolBefore) {
        EXPECT_EQ(ReadWholeFile(spoolDirectory + "/" + file.first), file.second)
            << s.what << ": " << file.first << " changed";
    }
}

std::vector<SpoolFixture> Ring(const std::vector<int>& minutes)
{
    std::vector<SpoolFixture> files;
    for (size_t n = 0; n < minutes.size(); n++) {
        files.push_back({static_cast<int>(n), USED, minutes[n]});
    }
    return files;
}

const Scenario SCENARIOS[] = {
    {"ring with 003 the oldest", Ring({13, 14, 15, 10, 11, 12}), 0, true,
     RunLine(3, 5) + RunLine(0, 2) + CREATED_LINE, 0, {3, 4, 5, 0, 1, 2}, false, false},
    {"000 the oldest", Ring({10, 11, 12, 13, 14, 15}), 0, false,
     RunLine(0, 5) + CREATED_LINE, 0, {0, 1, 2, 3, 4, 5}, false, false},
    {"002 and 004 share the earliest time: the lower number is the oldest",
     Ring({20, 21, 5, 22, 5, 23}), 0, false, RunLine(2, 5) + RunLine(0, 1) + CREATED_LINE, 0,
     {2, 3, 4, 5, 0, 1}, false, false},
    {"/C5 with all six", Ring({13, 14, 15, 10, 11, 12}), 5, false,
     RunLine(3, 5) + RunLine(0, 2) + CREATED_LINE, 0, {3, 4, 5, 0, 1, 2}, false, false},
    {"/C2 leaves the files above out", Ring({13, 14, 10, 11, 12}), 2, false,
     RunLine(2, 2) + RunLine(0, 1) + CREATED_LINE, 0, {2, 0, 1}, false, false},
    {"lone TRACEBUF.000 is copied", {{0, USED, 10}}, 0, true, COPY_LINE, 0, {}, true, false},
    {"lone unused TRACEBUF.000 is copied", {{0, UNUSED, 0}}, 0, false, COPY_LINE, 0, {}, true,
     false},
    {"lone TRACEBUF.000 with a foreign stamp is copied", {{0, FOREIGN_STAMP, 10}}, 0, false,
     COPY_LINE, 0, {}, true, false},
    {"no TRACEBUF.000", {{1, USED, 10}, {2, USED, 11}}, 0, true,
     "TRACEBUF.nnn file(s) not found.\n", 4, {}, false, false},
    {"no file at all", {}, 0, false, "TRACEBUF.nnn file(s) not found.\n", 4, {}, false, false},
    {"a gap ends the probe: 003 is never looked at",
     {{0, USED, 10}, {1, USED, 11}, {3, FOREIGN_STAMP, 1}}, 0, false,
     RunLine(0, 1) + CREATED_LINE, 0, {0, 1}, false, false},
    {"/C5 with 003 missing", {{0, USED, 10}, {1, USED, 11}, {2, USED, 12}, {4, USED, 13},
                              {5, USED, 14}},
     5, true, "Unable to Open input file TRACEBUF.003. rc=2\n", 2, {}, false, true},
    {"004 and 005 unused",
     {{0, USED, 12}, {1, USED, 13}, {2, USED, 10}, {3, USED, 11}, {4, UNUSED, 0},
      {5, UNUSED, 0}},
     0, false, Unused(5) + Unused(4) + RunLine(2, 3) + RunLine(0, 1) + CREATED_LINE, 0,
     {2, 3, 0, 1}, false, false},
    {"every file above 000 unused", {{0, USED, 10}, {1, UNUSED, 0}, {2, UNUSED, 0}}, 0, true,
     Unused(2) + Unused(1) + COPY_LINE, 0, {}, true, false},
    {"002 used, 001 unused, 000 used: 000 copied", {{0, USED, 10}, {1, UNUSED, 0}, {2, USED, 5}},
     0, false, Unused(1) + COPY_LINE, 0, {}, true, false},
    {"002 above the unused 001 is still stamp-tested",
     {{0, USED, 10}, {1, UNUSED, 0}, {2, FOREIGN_STAMP, 5}}, 0, true,
     "Invalid trace buffer file TRACEBUF.002.\n", 8, {}, false, false},
    {"000 unused", {{0, UNUSED, 0}, {1, USED, 10}, {2, USED, 11}}, 0, true,
     Unused(0) + "No used TRACEBUF.nnn files found.\n", 4, {}, false, false},
    {"all unused", {{0, UNUSED, 0}, {1, UNUSED, 0}}, 0, false,
     Unused(1) + Unused(0) + "No used TRACEBUF.nnn files found.\n", 4, {}, false, false},
    {"a foreign stamp", {{0, USED, 10}, {1, FOREIGN_STAMP, 11}, {2, USED, 12}}, 0, true,
     "Invalid trace buffer file TRACEBUF.001.\n", 8, {}, false, false},
    // An earlier run with more files left 003 above the unused 002, with the earliest date:
    // it takes no part in the search for the oldest, and the runs meet no unused file.
    {"a used file above an unused one is forgotten",
     {{0, USED, 12}, {1, USED, 11}, {2, UNUSED, 0}, {3, USED, 5}}, 0, false,
     Unused(2) + RunLine(1, 1) + RunLine(0, 0) + CREATED_LINE, 0, {1, 0}, false, false},
};

TEST_F(Combining, ScenariosOfSpoolFiles)
{
    for (const Scenario& s : SCENARIOS) {
        ScopedTempCwd caseDirectory;
        ResetPlatformTest();
        WriteFixtures(caseDirectory.path, s.files);
        auto spoolBefore = Snapshot(caseDirectory.path);
        if (s.earlierCombined) {
            WriteWholeFile(COMBINED, EARLIER_COMBINED);
        }
        options.fileCount = s.fileCount;
        EXPECT_EQ(Run(), s.code) << s.what;
        EXPECT_EQ(printed.all, s.output) << s.what;
        EXPECT_EQ(printed.flushed, s.flushedAll ? s.output : "") << s.what;
        ExpectFilesAfter(s, caseDirectory.path, spoolBefore, NamesOf(spoolBefore));
    }
}

// Quiet mode and the spooling options accepted beside /C change nothing in combining.
TEST_F(Combining, QuietModePrintsTheSameLines)
{
    WriteFixtures(directory.path, Ring({13, 14, 15, 10, 11, 12}));
    options.verbose = false;
    options.writeThrough = true;
    options.preallocate = true;
    options.recycle = false;
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(printed.all, RunLine(3, 5) + RunLine(0, 2) + CREATED_LINE);
    EXPECT_EQ(ReadWholeFile(COMBINED), ExpectedCombined(directory.path, {3, 4, 5, 0, 1, 2}));
}

// /D: the option arrives upper-cased and still reaches the lower-case directory; messages
// show bare names and TRACEBUF.TRC is made in the current directory.
TEST_F(Combining, SpoolFilesFromTheDirectoryOfSlashD)
{
    struct Case {
        const char* what;
        std::string suffix; // behind the upper-cased directory
        Scenario scenario;
    };
    const Scenario joined = {"joined", {{0, USED, 12}, {1, USED, 10}, {2, USED, 11}, {3, UNUSED, 0}},
                             0, true, Unused(3) + RunLine(1, 2) + RunLine(0, 0) + CREATED_LINE,
                             0, {1, 2, 0}, false, false};
    const Scenario copied = {"copied", {{0, USED, 12}}, 0, true, COPY_LINE, 0, {}, true, false};
    const Scenario missing = {"missing", {{0, USED, 12}, {1, USED, 10}}, 3, true,
                              "Unable to Open input file TRACEBUF.003. rc=2\n", 2, {}, false,
                              true};
    const Case cases[] = {
        {"no trailing backslash", "", joined},
        {"one trailing backslash", "\\", joined},
        // One goes; "%s\%s" then joins with a second, and the empty component between the two
        // separators is no component at all.
        {"two trailing backslashes", "\\\\", joined},
        {"copy", "\\", copied},
        {"open failure", "", missing},
    };
    for (const Case& c : cases) {
        ScopedTempCwd caseDirectory;
        ResetPlatformTest();
        std::string spoolDirectory = caseDirectory.path + "/spooled traces";
        ASSERT_EQ(mkdir(spoolDirectory.c_str(), 0700), 0);
        WriteFixtures(spoolDirectory, c.scenario.files);
        auto spoolBefore = Snapshot(spoolDirectory);
        if (c.scenario.earlierCombined) {
            WriteWholeFile(COMBINED, EARLIER_COMBINED);
        }
        std::string path = UpperCase(spoolDirectory) + c.suffix;
        options.fileCount = c.scenario.fileCount;
        options.pathGiven = true;
        options.path = path.c_str();
        EXPECT_EQ(Run(), c.scenario.code) << c.what;
        EXPECT_EQ(printed.all, c.scenario.output) << c.what;
        EXPECT_EQ(DirectoryEntries(spoolDirectory), NamesOf(spoolBefore))
            << c.what << ": nothing made there";
        Scenario s = c.scenario;
        s.what = c.what;
        ExpectFilesAfter(s, spoolDirectory, spoolBefore, {"spooled traces"});
    }
}

// A spool file whose payload is cut short, or whose header and payload do not fit in 32 bits,
// is not the spooler's: refused in the scan, before anything is written.
TEST_F(Combining, PayloadsMustBeWholeAndFitIn32Bits)
{
    struct Case {
        const char* what;
        ULONG length;     // the header's length field of TRACEBUF.001
        off_t fileSize;   // the size of TRACEBUF.001
        ULONG code;
        std::string output;
    };
    const std::string invalid = "Invalid trace buffer file TRACEBUF.001.\n";
    const Case cases[] = {
        {"exactly header and payload", 10, 36, 0, RunLine(0, 1) + CREATED_LINE},
        {"one byte short", 10, 35, 8, invalid},
        {"only the header", 10, 26, 8, invalid},
        {"shorter than the header", 10, 20, 8, invalid},
        // 26 + length would wrap to 0 in 32 bits.
        {"26 + length is 2^32", 0xFFFFFFFFu - 25, 64, 8, invalid},
        {"largest length", 0xFFFFFFFFu, 64, 8, invalid},
        // The largest sound length passes its file's test (a sparse file), but with the payload
        // of TRACEBUF.000 the joined file would pass 4 GB: refused before anything is written.
        {"26 + length is 2^32 - 1", 0xFFFFFFFFu - 26, static_cast<off_t>(0xFFFFFFFFu), 8,
         "Spool files too large to combine: TRACEBUF.TRC would be 4294967318 bytes, more than "
         "4294967295.\n"},
    };
    for (const Case& c : cases) {
        ScopedTempCwd caseDirectory;
        ResetPlatformTest();
        WriteWholeFile(SpoolName(0), UsedFile(0, At(10)));
        std::string file = Header(c.length, At(11)) + std::string(64, 'p');
        file.resize(static_cast<size_t>(std::min<off_t>(c.fileSize, 64 + 26)));
        WriteWholeFile(SpoolName(1), file);
        ASSERT_EQ(truncate(SpoolName(1).c_str(), c.fileSize), 0) << c.what;
        WriteWholeFile(COMBINED, EARLIER_COMBINED);
        EXPECT_EQ(Run(), c.code) << c.what;
        EXPECT_EQ(printed.all, c.output) << c.what;
        if (c.code == 0) {
            EXPECT_EQ(ReadWholeFile(COMBINED), ExpectedCombined(caseDirectory.path, {0, 1}));
        } else {
            EXPECT_EQ(ReadWholeFile(COMBINED), EARLIER_COMBINED) << c.what;
        }
        EXPECT_EQ(DirectoryEntries(caseDirectory.path),
                  (std::set<std::string>{SpoolName(0), SpoolName(1), COMBINED}))
            << c.what;
    }
}

// Every stamp byte counts, and a date changed behind the stamp's back is caught as well.
TEST_F(Combining, AnyWrongStampOrDateByteMakesTheFileInvalid)
{
    for (size_t offset = SPOOL_HEADER_DATETIME_OFFSET; offset < SPOOL_HEADER_SIZE; offset++) {
        ScopedTempCwd caseDirectory;
        WriteFixtures(caseDirectory.path, Ring({10, 11, 12}));
        std::string file = ReadWholeFile(SpoolName(2));
        file[offset] = static_cast<char>(file[offset] ^ 0x40);
        WriteWholeFile(SpoolName(2), file);
        WriteWholeFile(COMBINED, EARLIER_COMBINED);
        EXPECT_EQ(Run(), 8u) << "byte " << offset;
        EXPECT_EQ(printed.all, "Invalid trace buffer file TRACEBUF.002.\n") << "byte " << offset;
        EXPECT_EQ(ReadWholeFile(COMBINED), EARLIER_COMBINED) << "byte " << offset;
        EXPECT_EQ(DirectoryEntries(caseDirectory.path).size(), 4u) << "byte " << offset;
    }
}

// A probe that finds every file up to TRACEBUF.999 stops there: names have three digits.
TEST_F(Combining, TheProbeStopsAtTRACEBUF999)
{
    for (int n = 0; n <= 999; n++) {
        // 500 is the oldest.
        WriteWholeFile(SpoolName(n), UsedFile(n, At(n >= 500 ? (n - 500) / 20 : 25 + n / 20,
                                                  n % 20, n % 100)));
    }
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(printed.all, RunLine(500, 999) + RunLine(0, 499) + CREATED_LINE);
    std::vector<int> order;
    for (int n = 500; n <= 999; n++) {
        order.push_back(n);
    }
    for (int n = 0; n < 500; n++) {
        order.push_back(n);
    }
    EXPECT_EQ(ReadWholeFile(COMBINED), ExpectedCombined(directory.path, order));
    // Each file is opened once, by the probe, and held until its payload is copied; then
    // TRACEBUF.TRC.
    EXPECT_EQ(PlatformCallCount(CALL_DosOpen), 1001u);
    EXPECT_EQ(PlatformCallCount(CALL_CopyFileBytes), 1000u);
    EXPECT_EQ(PlatformCallCount(CALL_DosClose), 1001u);
}

// The path of /D fits when the joined names fit in a Linux path; longer ones are refused
// before any file is opened.
TEST_F(Combining, ASlashDPathTooLongToJoinIsRefused)
{
    // Room for the path, a backslash, TRACEBUF.nnn and the terminator.
    const size_t longest = PATH_MAX - 14;
    struct Case {
        size_t length;
        bool trailingBackslash; // counted in length, and removed before the join
        ULONG code;
        std::string output;
    };
    const std::string notFound = "TRACEBUF.nnn file(s) not found.\n";
    const std::string tooLong = "Path specified with /D is too long.\n";
    const Case cases[] = {
        {longest, false, 4, notFound},
        {longest + 1, false, 8, tooLong},
        {longest + 1, true, 4, notFound},
        {longest + 2, true, 8, tooLong},
        {PATH_MAX - 1, false, 8, tooLong},
        {PATH_MAX, false, 8, tooLong},
        {3 * PATH_MAX, false, 8, tooLong},
    };
    for (const Case& c : cases) {
        ResetPlatformTest();
        // Components of 200 characters under a directory that does not exist.
        std::string path = "/NO-SUCH-DIRECTORY";
        while (path.size() < c.length) {
            path += path.size() % 201 == 0 ? '\\' : 'D';
        }
        path.resize(c.length);
        if (c.trailingBackslash) {
            path.back() = '\\';
        } else if (path.back() == '\\') {
            path.back() = 'D';
        }
        options.pathGiven = true;
        options.path = path.c_str();
        EXPECT_EQ(Run(), c.code) << c.length;
        EXPECT_EQ(printed.all, c.output) << c.length;
        EXPECT_EQ(PlatformCallCount(CALL_DosOpen), c.code == 8 ? 0u : 1u) << c.length;
    }
}

// The combined file is made under a temporary name; a file that already has that name is not
// the run's own: the join and the copy both refuse to write into it and leave it.
TEST_F(Combining, AFileInTheWayOfTheTemporaryName)
{
    const std::string temporary = COMBINED + "." + std::to_string(getpid()) + ".tmp";
    WriteFixtures(directory.path, Ring({12, 10, 11}));
    WriteWholeFile(COMBINED, EARLIER_COMBINED);
    WriteWholeFile(temporary, "someone else's");
    EXPECT_EQ(Run(), ERROR_OPEN_FAILED);
    EXPECT_EQ(printed.all, "Unable to Open output file TRACEBUF.TRC, rc=110\n");
    EXPECT_EQ(printed.flushed, printed.all);
    EXPECT_EQ(ReadWholeFile(temporary), "someone else's");
    EXPECT_EQ(ReadWholeFile(COMBINED), EARLIER_COMBINED);

    options.fileCount = 0;
    ASSERT_EQ(unlink(SpoolName(1).c_str()), 0);
    EXPECT_EQ(Run(), ERROR_OPEN_FAILED);
    EXPECT_EQ(printed.all, COPY_LINE + "DosCopy failed, rc=110l\n");
    EXPECT_EQ(ReadWholeFile(temporary), "someone else's");
    EXPECT_EQ(ReadWholeFile(COMBINED), EARLIER_COMBINED);

    // Once it is gone, the copy is made.
    ASSERT_EQ(unlink(temporary.c_str()), 0);
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(printed.all, COPY_LINE);
    EXPECT_EQ(ReadWholeFile(COMBINED), ReadWholeFile(SpoolName(0)));
    EXPECT_EQ(FileSize(temporary), -1);
}

// Files 000, 001 and 002 with 001 the oldest: the probe, the scan, and the runs 001 ... 002
// and 000 ... 000. Each failing call prints its line, flushes where it must and returns its
// code; an earlier TRACEBUF.TRC stays as it was and no temporary file is left. The files are
// held open from the probe to their copy; where the handle limit cannot be raised, each step
// opens and closes the file it needs, as the closes and the later opens show.
TEST_F(Combining, EveryFailingCallPrintsItsLineAndLeavesAnEarlierCombinedFile)
{
    const std::string firstRun = RunLine(1, 2);
    const std::string bothRuns = RunLine(1, 2) + RunLine(0, 0);
    struct Case {
        const char* what;
        bool held;  // the handle limit was raised and the files are held
        PlatformCall call;
        ULONG n;
        APIRET code;
        std::string output;
        bool flushed;
    };
    const Case cases[] = {
        {"probe: close of 000", false, CALL_DosClose, 1, 6,
         "Unable to close input file TRACEBUF.000. rc=6\n", true},
        {"scan: open of 002", false, CALL_DosOpen, 5, 5,
         "Unable to Open input file TRACEBUF.002. rc=5\n", true},
        {"scan: open of 000", false, CALL_DosOpen, 7, 5,
         "Unable to Open input file TRACEBUF.000. rc=5\n", true},
        {"scan: read", true, CALL_DosRead, 2, 30, "Unable to read input buffer. rc=30\n", true},
        {"scan: read, not held", false, CALL_DosRead, 2, 30,
         "Unable to read input buffer. rc=30\n", true},
        {"scan: close", false, CALL_DosClose, 6, 6, "Unable to close input buffer. rc=6\n", true},
        {"output: open", true, CALL_DosOpen, 5, 5,
         "Unable to Open output file TRACEBUF.TRC, rc=5\n", true},
        {"output: open, not held", false, CALL_DosOpen, 8, 5,
         "Unable to Open output file TRACEBUF.TRC, rc=5\n", true},
        {"output: pointer behind the header", true, CALL_DosSetFilePtr, 1, 25,
         "Unable to reset file pointer. rc=25\n", true},
        {"output: open of 001", false, CALL_DosOpen, 9, 5,
         firstRun + "Unable to Open input file TRACEBUF.001. rc=5\n", true},
        {"output: payload of 001", true, CALL_CopyFileBytes, 1, 112,
         firstRun + "Unable to write output buffer. rc=112\n", true},
        {"output: close of 001", true, CALL_DosClose, 1, 6,
         firstRun + "Unable to close input buffer. rc=6\n", true},
        {"output: close of 001, not held", false, CALL_DosClose, 7, 6,
         firstRun + "Unable to close input buffer. rc=6\n", true},
        {"output: payload of 002", true, CALL_CopyFileBytes, 2, 112,
         firstRun + "Unable to write output buffer. rc=112\n", true},
        {"output: open of 000", false, CALL_DosOpen, 11, 5,
         bothRuns + "Unable to Open input file TRACEBUF.000. rc=5\n", true},
        {"output: payload of 000", true, CALL_CopyFileBytes, 3, 112,
         bothRuns + "Unable to write output buffer. rc=112\n", true},
        {"finish: rewind", true, CALL_DosSetFilePtr, 2, 25,
         bothRuns + "Unable to reset file pointer. rc=25\n", true},
        {"finish: header", true, CALL_DosWrite, 1, 112,
         bothRuns + "Unable to write output buffer. rc=112\n", true},
        {"finish: pointer to the end", true, CALL_DosSetFilePtr, 3, 25,
         bothRuns + "Unable to reset file pointer. rc=25\n", true},
        {"finish: close", true, CALL_DosClose, 4, 6,
         bothRuns + "Unable to close output buffer. rc=6\n", true},
        {"finish: close, not held", false, CALL_DosClose, 10, 6,
         bothRuns + "Unable to close output buffer. rc=6\n", true},
        {"finish: taking the name", true, CALL_DosMove, 1, 5,
         bothRuns + "Unable to close output buffer. rc=5\n", true},
    };
    for (const Case& c : cases) {
        // A failure leaves its files open, as in a run: each case gets a directory of its own.
        ScopedTempCwd caseDirectory;
        ResetPlatformTest();
        WriteFixtures(caseDirectory.path, Ring({12, 10, 11}));
        auto spoolBefore = Snapshot(caseDirectory.path);
        WriteWholeFile(COMBINED, EARLIER_COMBINED);
        if (!c.held) {
            FailNthCall(CALL_DosSetRelMaxFH, 1, ERROR_INVALID_PARAMETER);
        }
        FailNthCall(c.call, c.n, c.code);
        EXPECT_EQ(Run(), c.code) << c.what;
        EXPECT_EQ(printed.all, c.output) << c.what;
        EXPECT_EQ(printed.flushed, c.flushed ? c.output : "") << c.what;
        Scenario s = {c.what, {}, 0, true, c.output, c.code, {}, false, c.flushed};
        ExpectFilesAfter(s, caseDirectory.path, spoolBefore, NamesOf(spoolBefore));
    }

    // The calls of runs without faults, so that the counts above stay true. Held, each file
    // is opened once and closed after its copy; not held, the probe, the scan and the copy
    // each open and close it. No run allocates a buffer for a file, and no copy moves the
    // input's file pointer first: the pointer moves only for TRACEBUF.TRC.
    struct Counts {
        bool held;
        ULONG opens, reads, moves, closes;
    };
    for (const Counts& counts : {Counts{true, 5, 3, 3, 4}, Counts{false, 11, 3, 3, 10}}) {
        ScopedTempCwd cleanDirectory;
        ResetPlatformTest();
        WriteFixtures(cleanDirectory.path, Ring({12, 10, 11}));
        if (!counts.held) {
            FailNthCall(CALL_DosSetRelMaxFH, 1, ERROR_INVALID_PARAMETER);
        }
        ASSERT_EQ(Run(), 0u);
        EXPECT_EQ(printed.all, bothRuns + CREATED_LINE);
        EXPECT_EQ(ReadWholeFile(COMBINED), ExpectedCombined(cleanDirectory.path, {1, 2, 0}));
        EXPECT_EQ(PlatformCallCount(CALL_DosSetRelMaxFH), 1u) << counts.held;
        EXPECT_EQ(PlatformCallCount(CALL_DosOpen), counts.opens) << counts.held;
        EXPECT_EQ(PlatformCallCount(CALL_DosRead), counts.reads) << counts.held;
        EXPECT_EQ(PlatformCallCount(CALL_DosSetFilePtr), counts.moves) << counts.held;
        EXPECT_EQ(PlatformCallCount(CALL_DosClose), counts.closes) << counts.held;
        EXPECT_EQ(PlatformCallCount(CALL_CopyFileBytes), 3u) << counts.held;
        // Size and protection come with each open.
        EXPECT_EQ(PlatformCallCount(CALL_QueryFileProtection), 0u) << counts.held;
        EXPECT_EQ(PlatformCallCount(CALL_DosWrite), 1u) << counts.held;
        EXPECT_EQ(PlatformCallCount(CALL_DosAllocMem), 0u) << counts.held;
        EXPECT_EQ(PlatformCallCount(CALL_DosFreeMem), 0u) << counts.held;
        EXPECT_EQ(PlatformCallCount(CALL_DosMove), 1u) << counts.held;
    }
}

// The descriptors the process has open.
size_t OpenDescriptorCount()
{
    return DirectoryEntries("/proc/self/fd").size();
}

// Other descriptors of the process can leave less room than the raised limit said: the files
// held are let go, each step opens the file it needs from then on, and the run is the same.
// Whether it succeeds or fails, a run leaves no file open behind it.
TEST_F(Combining, HeldFilesAreLetGoWhereHandlesRunOutAndNoneOutlivesTheRun)
{
    const std::string bothRuns = RunLine(1, 2) + RunLine(0, 0);
    struct Case {
        const char* what;
        ULONG tooManyAtOpen; // this DosOpen finds no handle free; 0: none
        std::string corrupt; // spool file whose stamp is broken; empty: none
        ULONG code;
        std::string output;
        ULONG opens;
    };
    const Case cases[] = {
        {"held to the end", 0, "", 0, bothRuns + CREATED_LINE, 5},
        // 000 is held when 001 finds no handle: 000 is let go and 001 opened again.
        {"no handle for 001 in the probe", 2, "", 0, bothRuns + CREATED_LINE, 12},
        {"no handle for TRACEBUF.TRC", 5, "", ERROR_TOO_MANY_OPEN_FILES,
         "Unable to Open output file TRACEBUF.TRC, rc=4\n", 5},
        {"an invalid file in the scan", 0, SpoolName(0), 8,
         "Invalid trace buffer file TRACEBUF.000.\n", 4},
    };
    for (const Case& c : cases) {
        ScopedTempCwd caseDirectory;
        ResetPlatformTest();
        WriteFixtures(caseDirectory.path, Ring({12, 10, 11}));
        if (!c.corrupt.empty()) {
            std::string file = ReadWholeFile(c.corrupt);
            file[SPOOL_HEADER_SIZE - 1] = static_cast<char>(file[SPOOL_HEADER_SIZE - 1] ^ 1);
            WriteWholeFile(c.corrupt, file);
        }
        if (c.tooManyAtOpen != 0) {
            FailNthCall(CALL_DosOpen, c.tooManyAtOpen, ERROR_TOO_MANY_OPEN_FILES);
        }
        size_t descriptorsBefore = OpenDescriptorCount();
        EXPECT_EQ(Run(), c.code) << c.what;
        EXPECT_EQ(printed.all, c.output) << c.what;
        EXPECT_EQ(PlatformCallCount(CALL_DosOpen), c.opens) << c.what;
        if (c.code == 0) {
            EXPECT_EQ(ReadWholeFile(COMBINED), ExpectedCombined(caseDirectory.path, {1, 2, 0}))
                << c.what;
        }
        EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore) << c.what;
    }
}

// The spool file that the SIGUSR1 handler below changes, and its size afterwards.
char changedFile[32];
off_t changedSize;

void ChangeSpoolFileSize(int)
{
    if (truncate(changedFile, changedSize) != 0) {
        // The test sees the file unchanged and fails there.
    }
}

// A spool file that someone outside these programs (who does not respect share modes) cuts
// short or lengthens between the scan and the copy of its payload: a payload cut short is not
// what the scan tested and ends the run as an invalid file, never with bytes that were not in
// it; bytes added behind the payload are not taken.
TEST_F(Combining, AFileChangedBetweenTheScanAndTheCopyIsCaughtOrCopiedAsScanned)
{
    struct Case {
        const char* what;
        off_t change; // TRACEBUF.001's new size against its payload's end; 0: its header alone
        ULONG code;
        std::string output;
    };
    const Case cases[] = {
        {"cut by one byte", -1, 8, RunLine(1, 2) + "Invalid trace buffer file TRACEBUF.001.\n"},
        {"cut to its header", 0, 8, RunLine(1, 2) + "Invalid trace buffer file TRACEBUF.001.\n"},
        {"lengthened", 4096, 0, RunLine(1, 2) + RunLine(0, 0) + CREATED_LINE},
    };
    struct sigaction change = {};
    change.sa_handler = ChangeSpoolFileSize;
    struct sigaction previous = {};
    ASSERT_EQ(sigaction(SIGUSR1, &change, &previous), 0);
    for (const Case& c : cases) {
        ScopedTempCwd caseDirectory;
        ResetPlatformTest();
        WriteFixtures(caseDirectory.path, Ring({12, 10, 11}));
        const std::string expected = ExpectedCombined(caseDirectory.path, {1, 2, 0});
        WriteWholeFile(COMBINED, EARLIER_COMBINED);
        snprintf(changedFile, sizeof changedFile, "%s", SpoolName(1).c_str());
        off_t payloadEnd =
            SPOOL_HEADER_SIZE + SpoolFileLength(Bytes(ReadWholeFile(changedFile)));
        changedSize = c.change == 0 ? SPOOL_HEADER_SIZE : payloadEnd + c.change;
        // The first payload copied is TRACEBUF.001's: the file changes just before it.
        RaiseSignalOnNthCall(CALL_CopyFileBytes, 1, SIGUSR1);
        EXPECT_EQ(Run(), c.code) << c.what;
        EXPECT_EQ(FileSize(changedFile), changedSize) << c.what;
        EXPECT_EQ(printed.all, c.output) << c.what;
        EXPECT_EQ(ReadWholeFile(COMBINED), c.code == 0 ? expected : EARLIER_COMBINED) << c.what;
        EXPECT_EQ(DirectoryEntries(caseDirectory.path).size(), 4u) << c.what;
    }
    sigaction(SIGUSR1, &previous, nullptr);
}

// Any failing open ends the probe, whatever its code: at 000 nothing is found, later the
// files before it are all there is.
TEST_F(Combining, AFailingOpenEndsTheProbe)
{
    const Scenario cases[] = {
        {"open of 000 fails", {}, 0, true, "TRACEBUF.nnn file(s) not found.\n", 4, {}, false,
         false},
        {"open of 001 fails", {}, 0, true, COPY_LINE, 0, {}, true, false},
        {"open of 002 fails", {}, 0, true, RunLine(1, 1) + RunLine(0, 0) + CREATED_LINE, 0,
         {1, 0}, false, false},
    };
    ULONG n = 1;
    for (const Scenario& s : cases) {
        ScopedTempCwd caseDirectory;
        ResetPlatformTest();
        WriteFixtures(caseDirectory.path, Ring({12, 10, 11}));
        auto spoolBefore = Snapshot(caseDirectory.path);
        WriteWholeFile(COMBINED, EARLIER_COMBINED);
        FailNthCall(CALL_DosOpen, n++, ERROR_SHARING_VIOLATION);
        EXPECT_EQ(Run(), s.code) << s.what;
        EXPECT_EQ(printed.all, s.output) << s.what;
        EXPECT_EQ(printed.flushed, "") << s.what;
        ExpectFilesAfter(s, caseDirectory.path, spoolBefore, NamesOf(spoolBefore));
    }
}

// The copy of a lone TRACEBUF.000: neither a failing copy nor a failing rename flushes, and
// both leave an earlier TRACEBUF.TRC as it was.
TEST_F(Combining, AFailingCopyLeavesAnEarlierCombinedFile)
{
    struct Case {
        PlatformCall call;
        APIRET code;
        std::string output;
    };
    const Case cases[] = {
        {CALL_DosCopy, 112, COPY_LINE + "DosCopy failed, rc=112l\n"},
        {CALL_DosMove, 5, COPY_LINE + "DosCopy failed, rc=5l\n"},
    };
    for (const Case& c : cases) {
        ScopedTempCwd caseDirectory;
        ResetPlatformTest();
        WriteWholeFile(SpoolName(0), UsedFile(0, At(10)));
        WriteWholeFile(COMBINED, EARLIER_COMBINED);
        FailNthCall(c.call, 1, c.code);
        EXPECT_EQ(Run(), c.code) << c.output;
        EXPECT_EQ(printed.all, c.output);
        EXPECT_EQ(printed.flushed, "") << c.output;
        EXPECT_EQ(ReadWholeFile(COMBINED), EARLIER_COMBINED);
        EXPECT_EQ(DirectoryEntries(caseDirectory.path),
                  (std::set<std::string>{SpoolName(0), COMBINED}));
    }
}

} // namespace
