// Reading the command line into SpoolOptions and choosing the run mode, in-process.
#include "spooler/options.h"
#include "spooler/kelvard.h"
#include "spooler/rasdata.h"
#include "spooler/startup.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Argument vectors that ReadArguments may upper-case in place.
struct MutableArguments {
    // Owns the characters that `argv` points to. Growing this vector, changing a word's length or
    // copying the whole struct would leave `argv` pointing at the wrong or freed memory.
    std::vector<std::string> storage;
    // One pointer for each string in `storage` plus a closing null, so the argument count to pass
    // on is `storage.size()` and not `argv.size()`.
    std::vector<char*> argv;
};

// Rebuilds both vectors from scratch, so the same object can be filled again; pointers kept from
// an earlier fill are no longer valid then.
void FillArguments(MutableArguments& arguments, const std::vector<std::string>& words)
{
    // Word 0 is the program name, as in main(), so the first option stands at `argv[1]`.
    arguments.storage.assign(1, "kelvard");
    arguments.storage.insert(arguments.storage.end(), words.begin(), words.end());
    arguments.argv.clear();
    // The pointers are taken only after the last insertion. A vector that grows moves its strings,
    // and a short string may keep its characters inside the string object itself, so pointers
    // taken earlier could dangle.
    for (std::string& word : arguments.storage) {
        arguments.argv.push_back(word.data());
    }
    arguments.argv.push_back(nullptr);
}

// What reading and checking a command line gave.
struct Outcome {
    // True only when both steps, reading the words and choosing the mode, succeeded.
    bool runs;
    ULONG exitCode;
    // Of use only when `runs` is true: if reading the words ends the run, the choice of the mode
    // is never made and this keeps its initial zero.
    RunMode mode;
    SpoolOptions options;
    std::string printed;
};

// The caller supplies `arguments` and must keep it as long as the outcome, because `options.path`
// points into its characters. Were it a local here, the path would dangle on return.
Outcome ReadCommandLine(MutableArguments& arguments, const std::vector<std::string>& words)
{
    FillArguments(arguments, words);
    Outcome outcome{};
    SetDefaultSpoolOptions(outcome.options);
    // GoogleTest allows one capture of stdout at a time, so nothing between here and
    // GetCapturedStdout may return early.
    testing::internal::CaptureStdout();
    // The && stops after a refused word, so the exit code and the printed text then come from
    // ReadArguments alone.
    outcome.runs = ReadArguments(static_cast<int>(arguments.storage.size()), arguments.argv.data(),
                                 outcome.options, &outcome.exitCode) &&
                   ChooseRunMode(outcome.options, &outcome.mode, &outcome.exitCode);
    outcome.printed = testing::internal::GetCapturedStdout();
    return outcome;
}

// The cases cover leading blanks, one sign directly before the digits, and a stop at the first
// other character: "5X" gives 5, while "- 3" gives 0 because a blank follows the sign. Beyond the
// 32-bit range the result sticks at the nearer limit, so 2147483648 gives the same as 2147483647.
TEST(ReadDecimal, GivesAtoiResultsAndSaturatesInsteadOfOverflowing)
{
    struct Case {
        const char* text;
        LONG expected;
    };
    const Case cases[] = {
        {"20", 20},
        {"5X", 5},
        {"X", 0},
        {"", 0},
        {"  \t42", 42},
        {"+7", 7},
        {"-3", -3},
        {"- 3", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-99999999999999999999", INT32_MIN},
        {"0009", 9},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadDecimal(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(SpoolOptions, DefaultsAreThoseOfAnAdaptiveRun)
{
    SpoolOptions options;
    // A non-zero pattern first, so that a field the defaults forget to write doesn't pass as 0 by
    // luck.
    memset(&options, 0x5A, sizeof options);
    SetDefaultSpoolOptions(options);
    // 0 stands for "no count given"; PrepareAsynchronousSpooling later turns it into 10.
    EXPECT_EQ(options.fileCount, 0);
    EXPECT_EQ(options.intervalMs, 2000u);
    EXPECT_EQ(options.targetPercent, 30);
    EXPECT_EQ(options.minIntervalMs, 50u);
    EXPECT_EQ(options.maxIntervalMs, 60000u);
    EXPECT_TRUE(options.adaptive);
    // Separate from `adaptive`, which is on by default and so can't tell whether /A was typed. The
    // difference matters with /T: alone it turns adaptive off, but together with /A, in either
    // order, adaptive stays on.
    EXPECT_FALSE(options.adaptiveGiven);
    EXPECT_FALSE(options.writeThrough);
    EXPECT_FALSE(options.preallocate);
    EXPECT_TRUE(options.verbose);
    EXPECT_FALSE(options.syncMode);
    EXPECT_FALSE(options.asyncMode);
    EXPECT_FALSE(options.combine);
    EXPECT_FALSE(options.pathGiven);
    EXPECT_TRUE(options.recycle);
}

TEST(SpoolOptions, EachOptionSetsItsFields)
{
    // Fields not named by a case keep their defaults; each case names the fields it changes.
    struct Case {
        std::vector<std::string> words;
        RunMode mode;
        // A count above 999 is replaced by 10 with /F but refused with /C. A bare /C puts the
        // count back to 0, so "/F5 /C" gives 0 and "/C /F5" gives 5.
        LONG fileCount;
        // The value as typed: "/T10 /A" still shows 10 here, since the limits of 50 and 60000 are
        // applied only by PrepareAsynchronousSpooling.
        ULONG intervalMs;
        // Capped at 100, so /A150 gives 100; a bare /A goes back to 30 even after /A70.
        USHORT targetPercent;
        bool adaptive;
        // /B counts in units of 1024 bytes with a minimum of 64: /B1 becomes 64 * 1024 = 65536,
        // and /B100 becomes 102400. Without /B it stays 0 and the mode is not synchronous.
        ULONG fileBufferBytes;
        bool verbose;
        // /W turns on pre-allocation as well, whereas /P leaves write-through off.
        bool writeThrough;
        bool preallocate;
        bool recycle;
    };
    const RunMode A = RUN_ASYNCHRONOUS_SPOOLING;
    const RunMode S = RUN_SYNCHRONOUS_SPOOLING;
    const RunMode C = RUN_COMBINING;
    const Case cases[] = {
        // words                 mode fc   interval  pct adapt  bytes       verb   wt     pre    recy
        {{"/F20"},               A,  20,   2000,     30, true,  0,          true,  false, false, true},
        {{"/f20"},               A,  20,   2000,     30, true,  0,          true,  false, false, true},
        {{"/F999"},              A,  999,  2000,     30, true,  0,          true,  false, false, true},
        {{"/F1000"},             A,  10,   2000,     30, true,  0,          true,  false, false, true},
        {{"/F5000000000"},       A,  10,   2000,     30, true,  0,          true,  false, false, true},
        {{"/F5X"},               A,  5,    2000,     30, true,  0,          true,  false, false, true},
        {{"/F3", "/F7"},         A,  7,    2000,     30, true,  0,          true,  false, false, true},
        {{"/A"},                 A,  0,    2000,     30, true,  0,          true,  false, false, true},
        {{"/A150"},              A,  0,    2000,     100, true, 0,          true,  false, false, true},
        {{"/A50X"},              A,  0,    2000,     50, true,  0,          true,  false, false, true},
        {{"/A70", "/A"},         A,  0,    2000,     30, true,  0,          true,  false, false, true},
        {{"/T500"},              A,  0,    500,      30, false, 0,          true,  false, false, true},
        {{"/T10", "/A"},         A,  0,    10,       30, true,  0,          true,  false, false, true},
        {{"/A", "/T10"},         A,  0,    10,       30, true,  0,          true,  false, false, true},
        {{"/t9999999999"},       A,  0,    INT32_MAX, 30, false, 0,         true,  false, false, true},
        {{"/B1"},                S,  0,    2000,     30, true,  65536,      true,  false, false, true},
        {{"/B64"},               S,  0,    2000,     30, true,  65536,      true,  false, false, true},
        {{"/B100"},              S,  0,    2000,     30, true,  102400,     true,  false, false, true},
        // The largest file buffer that tiled memory can hold.
        {{"/B507712"},           S,  0,    2000,     30, true,  519897088u, true,  false, false, true},
        {{"/C"},                 C,  0,    2000,     30, true,  0,          true,  false, false, true},
        {{"/F5", "/C"},          C,  0,    2000,     30, true,  0,          true,  false, false, true},
        {{"/C", "/F5"},          C,  5,    2000,     30, true,  0,          true,  false, false, true},
        {{"/C", "/F1000"},       C,  10,   2000,     30, true,  0,          true,  false, false, true},
        {{"/C999"},              C,  999,  2000,     30, true,  0,          true,  false, false, true},
        {{"/C", "/Q", "/W"},     C,  0,    2000,     30, true,  0,          false, true,  true,  true},
        {{"/Q"},                 A,  0,    2000,     30, true,  0,          false, false, false, true},
        {{"/QUIET"},             A,  0,    2000,     30, true,  0,          false, false, false, true},
        {{"/W"},                 A,  0,    2000,     30, true,  0,          true,  true,  true,  true},
        {{"/WX"},                A,  0,    2000,     30, true,  0,          true,  true,  true,  true},
        {{"/P"},                 A,  0,    2000,     30, true,  0,          true,  false, true,  true},
        {{"/N"},                 A,  0,    2000,     30, true,  0,          true,  false, false, false},
        {{"-F20"},               A,  0,    2000,     30, true,  0,          true,  false, false, true},
    };
    for (const Case& c : cases) {
        std::string label = testing::PrintToString(c.words);
        MutableArguments arguments;
        Outcome outcome = ReadCommandLine(arguments, c.words);
        // Stops the whole test, not just this row, because the mode and options of a refused line
        // mean nothing.
        ASSERT_TRUE(outcome.runs) << label << " printed " << outcome.printed;
        EXPECT_EQ(outcome.mode, c.mode) << label;
        EXPECT_EQ(outcome.options.fileCount, c.fileCount) << label;
        EXPECT_EQ(outcome.options.intervalMs, c.intervalMs) << label;
        EXPECT_EQ(outcome.options.targetPercent, c.targetPercent) << label;
        EXPECT_EQ(outcome.options.adaptive, c.adaptive) << label;
        EXPECT_EQ(outcome.options.fileBufferBytes, c.fileBufferBytes) << label;
        EXPECT_EQ(outcome.options.verbose, c.verbose) << label;
        EXPECT_EQ(outcome.options.writeThrough, c.writeThrough) << label;
        EXPECT_EQ(outcome.options.preallocate, c.preallocate) << label;
        EXPECT_EQ(outcome.options.recycle, c.recycle) << label;
        // The three mode flags are derived from the expected mode, so each row also proves that
        // exactly one of them is set, even when no option names a mode.
        EXPECT_EQ(outcome.options.combine, c.mode == C) << label;
        EXPECT_EQ(outcome.options.syncMode, c.mode == S) << label;
        EXPECT_EQ(outcome.options.asyncMode, c.mode == A) << label;
    }
}

TEST(SpoolOptions, DirectoryIsTheUpperCasedRestOfTheArgument)
{
    MutableArguments arguments;
    Outcome outcome = ReadCommandLine(arguments, {"/C", "/d/tmp/Traces\\"});
    ASSERT_TRUE(outcome.runs);
    EXPECT_TRUE(outcome.options.pathGiven);
    // The path starts right behind the two characters of /D and keeps its trailing backslash.
    EXPECT_STREQ(outcome.options.path, "/TMP/TRACES\\");
    // Upper-cased in place, as the program's own argument vector.
    EXPECT_STREQ(arguments.argv[2], "/D/TMP/TRACES\\");
}

TEST(SpoolOptions, RefusedCommandLinesEndWithEightAndOneLine)
{
    struct Case {
        std::vector<std::string> words;
        const char* printed;
    };
    // /B507713 is one unit above the largest accepted size. /B4194240 is 4294901760 bytes, which
    // still fits in 32 bits and must be refused all the same. /CX reads as 0 and fails like /C0,
    // though a bare /C is valid. In the last row the bad /F0 ends the reading before /C and /T1
    // count.
    const Case cases[] = {
        // Tiled memory could never hold these file buffers; the last two would not even fit
        // in 32 bits once rounded.
        {{"/B507713"}, "Invalid value specified for /B\n"},
        {{"/B4194240"}, "Invalid value specified for /B\n"},
        {{"/B4194241"}, "Invalid value specified for /B\n"},
        {{"/B99999999999"}, "Invalid value specified for /B\n"},
        {{"/B-1"}, "Invalid value specified for /B\n"},
        {{"/C1000"}, "Invalid value specified for /C\n"},
        {{"/C0"}, "Invalid value specified for /C\n"},
        {{"/CX"}, "Invalid value specified for /C\n"},
        {{"/T0"}, "Invalid value specified for /T\n"},
        {{"/T-99999999999"}, "Invalid value specified for /T\n"},
        {{"/F0", "/C", "/T1"}, "Invalid value specified for /F\n"},
    };
    for (const Case& c : cases) {
        MutableArguments arguments;
        Outcome outcome = ReadCommandLine(arguments, c.words);
        EXPECT_FALSE(outcome.runs) << testing::PrintToString(c.words);
        EXPECT_EQ(outcome.exitCode, 8u) << testing::PrintToString(c.words);
        // Compares the whole output, so a banner or a second message would fail too.
        EXPECT_EQ(outcome.printed, c.printed) << testing::PrintToString(c.words);
    }
}

// --help, -h and --version, whole and in any case, end the run with 0 where they stand, as /?
// does; anything merely like them is an argument like any other.
TEST(SpoolOptions, HelpAndVersionRequestsEndTheRunWithZero)
{
    const std::string help = "KELVARD [/?] [/Fn]";
    struct Case {
        std::vector<std::string> words;
        bool runs;
        std::string printedStart;
    };
    // "--HeLp /F0" ends with 0 although /F0 alone would be refused, which shows that reading stops
    // at the request. /Q doesn't silence the help.
    const Case cases[] = {
        {{"--help"}, false, help},
        {{"-h"}, false, help},
        {{"--HeLp", "/F0"}, false, help},
        {{"--version"}, false, ""},
        {{"/B64", "--Version"}, false, ""},
        {{"/Q", "-H"}, false, help},
        {{"--helpx"}, true, "Invalid option: --HELPX ignored.\n"},
        {{"-h2"}, true, "Invalid option: -H2 ignored.\n"},
        {{"--"}, true, "Invalid option: -- ignored.\n"},
        {{"-version"}, true, "Invalid option: -VERSION ignored.\n"},
    };
    for (const Case& c : cases) {
        MutableArguments arguments;
        Outcome outcome = ReadCommandLine(arguments, c.words);
        std::string label = testing::PrintToString(c.words);
        EXPECT_EQ(outcome.runs, c.runs) << label;
        // Tests a prefix only; an empty `printedStart` matches any output.
        EXPECT_EQ(outcome.printed.compare(0, c.printedStart.size(), c.printedStart), 0)
            << label << "\n" << outcome.printed;
        if (!c.runs) {
            EXPECT_EQ(outcome.exitCode, 0u) << label;
            // Closes that gap for the rows that end the run: help must print something, and a
            // version request nothing at this stage.
            EXPECT_EQ(outcome.printed.empty(), c.printedStart.empty()) << label;
        }
    }
}

TEST(AsynchronousStartup, ClampsOnlyTheAdaptiveIntervalAndDefaultsTenFiles)
{
    struct Case {
        std::vector<std::string> words;
        ULONG intervalMs;
        LONG fileCount;
    };
    // With /A, 49 rises to 50 and 60001 falls to 60000; without it, 1 and 100000 pass unchanged.
    const Case cases[] = {
        {{"/T10", "/A"}, 50, 10},     {{"/A", "/T10"}, 50, 10},
        {{"/A", "/T99999"}, 60000, 10}, {{"/T1"}, 1, 10},
        {{"/T100000"}, 100000, 10},   {{"/A", "/T60000", "/F3"}, 60000, 3},
        {{"/T49", "/A"}, 50, 10},     {{"/T60001", "/A"}, 60000, 10},
        {{}, 2000, 10},
    };
    for (const Case& c : cases) {
        MutableArguments arguments;
        Outcome outcome = ReadCommandLine(arguments, c.words);
        ASSERT_TRUE(outcome.runs);
        testing::internal::CaptureStdout();
        PrepareAsynchronousSpooling(outcome.options);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(outcome.options.intervalMs, c.intervalMs) << testing::PrintToString(c.words);
        EXPECT_EQ(outcome.options.fileCount, c.fileCount) << testing::PrintToString(c.words);
    }
}

// With the program name alone, RunKelvard ends with 0 and starts no spooling, although the default
// options by themselves would choose the asynchronous mode.
TEST(RasDataBlock, EveryRunWritesTheEyeCatcherFirst)
{
    MutableArguments arguments;
    FillArguments(arguments, {});
    testing::internal::CaptureStdout();
    ULONG exitCode = RunKelvard(1, arguments.argv.data());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(exitCode, 0u);
    char eyeCatcher[16];
    for (size_t i = 0; i < sizeof eyeCatcher; i++) {
        eyeCatcher[i] = rasData.eyeCatcher[i];
    }
    // The explicit length compares exactly 16 characters; the array has no terminating null.
    EXPECT_EQ(std::string(eyeCatcher, sizeof eyeCatcher), "KELVARD RAS DATA");
    EXPECT_EQ(rasData.traceBufferSelector, 0);
    EXPECT_EQ(rasData.lastFileNumber, 0);
}

} // namespace
