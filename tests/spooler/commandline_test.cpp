// The installed kelvard run with each command line: its whole output and its exit code.
#include "tests/support/files.h"
#include "tests/support/runprogram.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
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

// A synchronous run with no system trace buffer learns of it at its first copy: exit code 8.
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
};

const std::vector<Case> CASES = {
    {{}, HELP, 0},
    {{"/?"}, HELP, 0},
    {{"/?HELP", "/F0"}, HELP, 0},
    {{"/x", "/?"}, "Invalid option: /X ignored.\n" + HELP, 0},
    {{"/F0", "/?"}, "Invalid value specified for /F\n", 8},
    {{"/f20"}, Adaptive(20, 30), NO_TRACE_BUFFER},
    {{"-F20"}, "Invalid option: -F20 ignored.\n" + Adaptive(10, 30), NO_TRACE_BUFFER},
    {{"/zebra", "", "/"},
     "Invalid option: /ZEBRA ignored.\nInvalid option:  ignored.\nInvalid option: / ignored.\n" +
         Adaptive(10, 30),
     NO_TRACE_BUFFER},
    {{"/F999"}, Adaptive(999, 30), NO_TRACE_BUFFER},
    {{"/F1000"}, Adaptive(10, 30), NO_TRACE_BUFFER},
    {{"/F0"}, "Invalid value specified for /F\n", 8},
    {{"/F-3"}, "Invalid value specified for /F\n", 8},
    {{"/FX"}, "Invalid value specified for /F\n", 8},
    {{"/F"}, "Invalid value specified for /F\n", 8},
    {{"/A"}, Adaptive(10, 30), NO_TRACE_BUFFER},
    {{"/A150"}, Adaptive(10, 100), NO_TRACE_BUFFER},
    {{"/A0"}, "Invalid value specified for /A\n", 8},
    {{"/AX"}, "Invalid value specified for /A\n", 8},
    {{"/A50X"}, Adaptive(10, 50), NO_TRACE_BUFFER},
    {{"/T500"}, FixedTime(10, 500), NO_TRACE_BUFFER},
    {{"/T10"}, FixedTime(10, 10), NO_TRACE_BUFFER},
    {{"/T"}, "Invalid value specified for /T\n", 8},
    {{"/T10", "/A"}, Adaptive(10, 30), NO_TRACE_BUFFER},
    {{"/A", "/T10"}, Adaptive(10, 30), NO_TRACE_BUFFER},
    {{"/B1"}, SYNCHRONOUS, 8},
    {{"/B"}, "Invalid value specified for /B\n", 8},
    {{"/B507713"}, "Invalid value specified for /B\n", 8},
    {{"/B4194241"}, "Invalid value specified for /B\n", 8},
    {{"/C"}, COMBINING, 4},
    {{"/C0"}, "Invalid value specified for /C\n", 8},
    {{"/C1000"}, "Invalid value specified for /C\n", 8},
    {{"/C", "/Q", "/W"}, COMBINING, 4},
    {{"/C", "/T100"}, "Incompatible options specifed with /C.\n", 8},
    {{"/A", "/C"}, "Incompatible options specifed with /C.\n", 8},
    {{"/C", "/B64"}, "Incompatible options specifed with /C.\n", 8},
    {{"/T100", "/B64", "/DC:\\TRACE"}, "Incompatible spooling options specifed.\n", 8},
    {{"/DC:\\TRACE"}, "A path is invalid with spooling options.\n", 8},
    {{"/D"}, "Directory path not specified with /D\n", 8},
    {{"/Q"}, Adaptive(10, 30, true), NO_TRACE_BUFFER},
    {{"/Q", "/T250", "/F3"},
     "3 Trace files specified.\nQuiet mode specified.\nFixed time spooling of 250ms specified.\n"
     "\nPress CTRL+C to end KELVARD.\n\n" + SEGMENT_AND_NO_BUFFER,
     NO_TRACE_BUFFER},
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
    // The spooling runs among the cases must find no system trace buffer.
    RunProgram(StagedProgram("keltrace"), {"off"});
    for (const Case& c : CASES) {
        std::string directory = MakeTempDir();
        ProgramResult result = RunProgram(StagedProgram("kelvard"), c.arguments, directory);
        std::string label = testing::PrintToString(c.arguments);
        EXPECT_EQ(WithoutSelectors(result.output), BANNER + c.output) << label;
        EXPECT_EQ(result.errors, "") << label;
        EXPECT_EQ(result.exitStatus, c.exitStatus) << label;
        // Only a run that reached a spooling mode (it prints its segments) made spool files;
        // the command line alone touches no file.
        if (c.output.find("segment: *") == std::string::npos) {
            EXPECT_TRUE(FilesIn(directory).empty()) << label;
        }
        RemoveTree(directory);
    }
}

} // namespace
