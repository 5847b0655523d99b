// The installed kelvard run with each command line: its whole output and its exit code; a
// run that cannot spool leaves the spool files of the run before as they were.
#include "tests/support/files.h"
#include "tests/support/runprogram.h"
#include "tests/support/tempdir.h"
#include "spooler/spoolheadertime.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <map>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string BANNER = "TRACE Spooler. Version: 4.1\n\n";

// Written out independently of the program, byte for byte.
const std::string HELP =
    "KELVARD [/?] [/Fn] [/Tm] [/Ax] [/Bs] [/Q] [/W] [/P] [/N] [/Cn] [/Dp]\n"
    "\n"
    "Options:\n"
    "\n"
    "    /Ax Specifies the target percentage trace buffer usage (x)\n"
    "        for adaptive spooling.\n"
    "        Default: 30(%). This is the default spooling method.\n"
    "    /Fn Specifies the number of spooled trace buffer files (n).\n"
    "        Default: 10 in asynchronous spooling mode, 2 in synchronous mode.\n"
    "    /Tm Specifies fixed time trace buffer spooling, in mili-seconds (m),\n"
    "        or if specified with /A the initial sleep time.\n"
    "        Default: Adaptive spooling - /A option + initial sleep time 2000ms.\n"
    "    /Bs Specifies the consolidated trace buffer file size (s) in K-bytes for\n"
    "        use in synchronous spooling mode.\n"
    "        This option is incompatible with /A and /T.\n"
    "        The minimum buffer size of 64K is enforced.\n"
    "    /Q  Specifies quiet operation - messages are suppressed.\n"
    "        Default: non-quiet mode.\n"
    "    /W  Specifies write-through mode. Trace files are pre-allocated and\n"
    "        opened in write-through mode.\n"
    "        Default: normal file open mode.\n"
    "    /P  Specifies trace files should be pre-allocated.\n"
    "        Default: files are not pre-allocated unless /W is specified.\n"
    "    /N  Specifies that the trace buffer file will not be re-cycled having \n"
    "        been used once.\n"
    "        Default: cycle trace buffer files.\n"
    "    /Cn Combines files TRACEBUF.000 through TRACEBUF.nnn chronologically into\n"
    "        TRACEBUF.TRC. Files are searched for in the current directory and\n"
    "        DPATH by default, unless a path is specified by /D.\n"
    "        If n is not specfified then combines all TRACEBUF.nnn files found in \n"
    "        the specified or implied directory.\n"
    "        This option is mutually exclusive with spooling options.\n"
    "    /Dp Specifies the directory path (p) which will be used by /C to locate\n"
    "        input trace buffer files. This option is invalid with spooling options.\n"
    "    /?  Displays this help information.\n";

// A spooling run with no system trace buffer defined ends at its first copy with code 21.
const int NO_TRACE_BUFFER = 21;
const std::string SEGMENT_AND_NO_BUFFER =
    "Local trace buffer segment: *\nUnable get STDA. rc=21\n";

std::string Adaptive(unsigned files, unsigned percent, bool quiet = false)
{
    return std::to_string(files) + " Trace files specified.\n" +
           (quiet ? "Quiet mode specified.\n" : "") + "Adaptive spooling with " +
           std::to_string(percent) + "% target buffer usage specified.\n" +
           "\nPress CTRL+C to end KELVARD.\n\n" + SEGMENT_AND_NO_BUFFER;
}

std::string FixedTime(unsigned files, unsigned intervalMs)
{
    return std::to_string(files) + " Trace files specified.\n" + "Fixed time spooling of " +
           std::to_string(intervalMs) + "ms specified.\n" +
           "\nPress CTRL+C to end KELVARD.\n\n" + SEGMENT_AND_NO_BUFFER;
}

// What a run without a system trace buffer adds on standard error.
const std::string NO_BUFFER_HINT =
    "kelvard: no system trace buffer is defined; define one with 'keltrace on'\n";

// A synchronous run with no system trace buffer learns of it before any file: exit code 8.
const std::string SYNCHRONOUS =
    "Synchronous polling mode active.\nMaximum file size in use: 65562 bytes.\n"
    "File Buffer segment: *\nLocal trace buffer segment: *\n"
    "A System Trace buffer is not defined.\n";
// Combining in an empty directory finds nothing: exit code 4.
const std::string COMBINING = "TRACEBUF.nnn file(s) not found.\n";

struct Case {
    std::vector<std::string> arguments;
    std::string output; // what follows the banner
    int exitStatus;
    std::string errors = ""; // standard error
};

const std::vector<Case> CASES = {
    {{}, HELP, 0},
    {{"/?"}, HELP, 0},
    // The usual requests of a Linux tool, as whole arguments in any case.
    {{"--help"}, HELP, 0},
    {{"-h"}, HELP, 0},
    {{"-H"}, HELP, 0},
    {{"--Help"}, HELP, 0},
    {{"--version"}, "", 0},
    {{"--VERSION", "/F0"}, "", 0},
    {{"/x", "--help"}, "Invalid option: /X ignored.\n" + HELP, 0},
    {{"/F0", "-h"}, "Invalid value specified for /F\n", 8},
    {{"--helpme"}, "Invalid option: --HELPME ignored.\n" + Adaptive(10, 30), NO_TRACE_BUFFER,
     NO_BUFFER_HINT},
    {{"-hv"}, "Invalid option: -HV ignored.\n" + Adaptive(10, 30), NO_TRACE_BUFFER,
     NO_BUFFER_HINT},
    {{"--version2"}, "Invalid option: --VERSION2 ignored.\n" + Adaptive(10, 30),
     NO_TRACE_BUFFER, NO_BUFFER_HINT},
    {{"/?HELP", "/F0"}, HELP, 0},
    {{"/x", "/?"}, "Invalid option: /X ignored.\n" + HELP, 0},
    {{"/F0", "/?"}, "Invalid value specified for /F\n", 8},
    {{"/f20"}, Adaptive(20, 30), NO_TRACE_BUFFER, NO_BUFFER_HINT},
    {{"-F20"}, "Invalid option: -F20 ignored.\n" + Adaptive(10, 30), NO_TRACE_BUFFER,
     NO_BUFFER_HINT},
    {{"/zebra", "", "/"},
     "Invalid option: /ZEBRA ignored.\nInvalid option:  ignored.\nInvalid option: / ignored.\n" +
         Adaptive(10, 30),
     NO_TRACE_BUFFER, NO_BUFFER_HINT},
    {{"/F999"}, Adaptive(999, 30), NO_TRACE_BUFFER, NO_BUFFER_HINT},
    {{"/F1000"}, Adaptive(10, 30), NO_TRACE_BUFFER, NO_BUFFER_HINT},
    {{"/F0"}, "Invalid value specified for /F\n", 8},
    {{"/F-3"}, "Invalid value specified for /F\n", 8},
    {{"/FX"}, "Invalid value specified for /F\n", 8},
    {{"/F"}, "Invalid value specified for /F\n", 8},
    {{"/A"}, Adaptive(10, 30), NO_TRACE_BUFFER, NO_BUFFER_HINT},
    {{"/A150"}, Adaptive(10, 100), NO_TRACE_BUFFER, NO_BUFFER_HINT},
    {{"/A0"}, "Invalid value specified for /A\n", 8},
    {{"/AX"}, "Invalid value specified for /A\n", 8},
    {{"/A50X"}, Adaptive(10, 50), NO_TRACE_BUFFER, NO_BUFFER_HINT},
    {{"/T500"}, FixedTime(10, 500), NO_TRACE_BUFFER, NO_BUFFER_HINT},
    {{"/T10"}, FixedTime(10, 10), NO_TRACE_BUFFER, NO_BUFFER_HINT},
    {{"/T"}, "Invalid value specified for /T\n", 8},
    {{"/T10", "/A"}, Adaptive(10, 30), NO_TRACE_BUFFER, NO_BUFFER_HINT},
    {{"/A", "/T10"}, Adaptive(10, 30), NO_TRACE_BUFFER, NO_BUFFER_HINT},
    {{"/B1"}, SYNCHRONOUS, 8, NO_BUFFER_HINT},
    {{"/B"}, "Invalid value specified for /B\n", 8},
    {{"/B507713"}, "Invalid value specified for /B\n", 8},
    {{"/B4194241"}, "Invalid value specified for /B\n", 8},
    {{"/C"}, COMBINING, 4},
    {{"/C0"}, "Invalid value specified for /C\n", 8},
    {{"/C1000"}, "Invalid value specified for /C\n", 8},
    {{"/C", "/Q", "/W"}, COMBINING, 4},
    {{"/C", "/D."}, COMBINING, 4},
    {{"/C", "/D/NO/SUCH/DIRECTORY"}, COMBINING, 4,
     "kelvard: the directory /NO/SUCH/DIRECTORY named by /D does not exist\n"},
    {{"/C", "/T100"}, "Incompatible options specifed with /C.\n", 8},
    {{"/A", "/C"}, "Incompatible options specifed with /C.\n", 8},
    {{"/C", "/B64"}, "Incompatible options specifed with /C.\n", 8},
    {{"/T100", "/B64", "/DC:\\TRACE"}, "Incompatible spooling options specifed.\n", 8},
    {{"/DC:\\TRACE"}, "Path specification is invalid with spooling options.\n", 8},
    {{"/B64", "/DC:\\TRACE"}, "Path specification is invalid with spooling options.\n", 8},
    {{"/D"}, "Directory path not specified with /D\n", 8},
    {{"/Q"}, Adaptive(10, 30, true), NO_TRACE_BUFFER, NO_BUFFER_HINT},
    {{"/Q", "/T250", "/F3"},
     "3 Trace files specified.\nQuiet mode specified.\nFixed time spooling of 250ms specified.\n"
     "\nPress CTRL+C to end KELVARD.\n\n" + SEGMENT_AND_NO_BUFFER,
     NO_TRACE_BUFFER, NO_BUFFER_HINT},
};

std::vector<std::string> FilesIn(const std::string& directory)
{
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        return names;
    }
    for (struct dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    return names;
}

TEST(KelvardCommandLine, PrintsExactlyItsLinesAndExitsWithItsCode)
{
    // The spooling runs among the cases find no system trace buffer: the test's namespace has
    // none.
    ASSERT_EQ(RunProgram(StagedProgram("keltrace"), {"status"}).exitStatus, 1);
    for (const Case& c : CASES) {
        std::string directory = MakeTempDir();
        ProgramResult result = RunProgram(StagedProgram("kelvard"), c.arguments, directory);
        std::string label = testing::PrintToString(c.arguments);
        EXPECT_EQ(WithoutSelectors(result.output), BANNER + c.output) << label;
        EXPECT_EQ(result.errors, c.errors) << label;
        EXPECT_EQ(result.exitStatus, c.exitStatus) << label;
        // The command line alone touches no file, and a spooling run that finds no system
        // trace buffer stops before its first spool file.
        EXPECT_TRUE(FilesIn(directory).empty()) << label;
        RemoveTree(directory);
    }
}

// The spool files of a run before, each a valid one of 64574 bytes with a payload of its own,
// by name.
std::map<std::string, std::string> WriteEarlierRing(const std::string& directory, int files)
{
    std::map<std::string, std::string> ring;
    for (int n = 0; n < files; n++) {
        std::string file(64574, static_cast<char>('a' + n));
        DATETIME dateTime = {};
        dateTime.hours = 12;
        dateTime.minutes = static_cast<UCHAR>(n);
        dateTime.day = 24;
        dateTime.month = 12;
        dateTime.year = 2026;
        BuildSpoolFileHeader(reinterpret_cast<UCHAR*>(file.data()), 64548, dateTime);
        WriteWholeFile(directory + "/" + SpoolName(n), file);
        ring[SpoolName(n)] = file;
    }
    return ring;
}

// Every file of `directory`, by name, with its contents.
std::map<std::string, std::string> FilesWithContents(const std::string& directory)
{
    std::map<std::string, std::string> contents;
    for (const std::string& name : FilesIn(directory)) {
        contents[name] = ReadWholeFile(directory + "/" + name);
    }
    return contents;
}

// A run that cannot spool, or is asked only for help or its version, leaves the spool files of
// the run before byte for byte: none is opened, replaced or added.
struct RingCase {
    std::vector<std::string> arguments;
    std::string lastLine; // the last line on standard output
    int exitStatus;
    std::string errors;
};

TEST(KelvardCommandLine, ARunThatCannotSpoolLeavesTheEarlierRingAsItWas)
{
    // The test's namespace has no system trace buffer.
    ASSERT_EQ(RunProgram(StagedProgram("keltrace"), {"status"}).exitStatus, 1);
    const std::string helpEnd = "    /?  Displays this help information.\n";
    const RingCase cases[] = {
        {{"-h"}, helpEnd, 0, ""},
        {{"--help"}, helpEnd, 0, ""},
        {{"--version"}, "\n", 0, ""},
        {{"/T50"}, "Unable get STDA. rc=21\n", 21, NO_BUFFER_HINT},
        {{"/A30", "/T250", "/F5"}, "Unable get STDA. rc=21\n", 21, NO_BUFFER_HINT},
        {{"/P", "/F999"}, "Unable get STDA. rc=21\n", 21, NO_BUFFER_HINT},
        {{"/B64"}, "A System Trace buffer is not defined.\n", 8, NO_BUFFER_HINT},
        {{"/W", "/B1024", "/F10"}, "A System Trace buffer is not defined.\n", 8, NO_BUFFER_HINT},
    };
    for (const RingCase& c : cases) {
        std::string label = testing::PrintToString(c.arguments);
        std::string directory = MakeTempDir();
        std::map<std::string, std::string> ring = WriteEarlierRing(directory, 10);
        ProgramResult result = RunProgram(StagedProgram("kelvard"), c.arguments, directory);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << label;
        ASSERT_GE(result.output.size(), c.lastLine.size()) << label;
        EXPECT_EQ(result.output.substr(result.output.size() - c.lastLine.size()), c.lastLine)
            << label << "\n" << result.output;
        EXPECT_EQ(result.errors, c.errors) << label;
        EXPECT_TRUE(FilesWithContents(directory) == ring) << label << ": the ring was changed";
        RemoveTree(directory);
    }
}

const uid_t NOBODY = 65534; // defines the buffer
const uid_t DAEMON = 1;      // runs the spooler

// The installed program `name` with `arguments`, run by `user` (its own group, no others).
ProgramResult RunAs(uid_t user, const std::string& name, std::vector<std::string> arguments,
                    const std::string& cwd = std::string())
{
    std::string id = std::to_string(user);
    arguments.insert(arguments.begin(),
                     {"--reuid=" + id, "--regid=" + id, "--clear-groups", StagedProgram(name)});
    return RunProgram("/usr/bin/setpriv", arguments, cwd);
}

// A system trace buffer that another user defined; removed when the test ends, also when it
// fails.
class BufferOfAnotherUser : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to act as two other users";
        }
        ProgramResult on = RunAs(NOBODY, "keltrace", {"on"});
        ASSERT_EQ(on.exitStatus, 0) << on.errors << " (126: setpriv could not run keltrace)";
    }
    void TearDown() override
    {
        if (geteuid() == 0) {
            RunProgram(StagedProgram("keltrace"), {"off"});
        }
    }
};

TEST_F(BufferOfAnotherUser, IsRefusedWithFiveAndItsOwnerBeforeAnyFileIsTouched)
{
    struct passwd* owner = getpwuid(NOBODY);
    ASSERT_NE(owner, nullptr);
    const std::string hint = "kelvard: the system trace buffer belongs to user " +
                             std::string(owner->pw_name) + " (uid 65534) and this user may not "
                             "use it; 'keltrace on --group GROUP', run by its owner, defines "
                             "one that a group shares\n";
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"/T50"}, std::vector<std::string>{"/B64"}}) {
        std::string label = testing::PrintToString(arguments);
        // The spooler's user owns the directory and the ring, so that it could replace them.
        std::string directory = MakeTempDir();
        std::map<std::string, std::string> ring = WriteEarlierRing(directory, 3);
        ASSERT_EQ(chown(directory.c_str(), DAEMON, DAEMON), 0);
        for (const auto& file : ring) {
            ASSERT_EQ(chown((directory + "/" + file.first).c_str(), DAEMON, DAEMON), 0);
        }
        ProgramResult result = RunAs(DAEMON, "kelvard", arguments, directory);
        EXPECT_EQ(result.exitStatus, 5) << label << " (126: setpriv could not run kelvard)";
        const std::string line = "Unable get STDA. rc=5\n";
        ASSERT_GE(result.output.size(), line.size()) << label;
        EXPECT_EQ(result.output.substr(result.output.size() - line.size()), line)
            << label << "\n" << result.output;
        EXPECT_EQ(result.errors, hint) << label;
        EXPECT_TRUE(FilesWithContents(directory) == ring) << label << ": the ring was changed";
        RemoveTree(directory);
    }
}

} // namespace
