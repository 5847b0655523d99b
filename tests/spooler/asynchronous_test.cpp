// Asynchronous spooling in-process: the scripted facility hands over chosen STDA copies, the
// test build of the platform layer records the sleeps, and the spool files are real files in a
// temporary directory.
#include "kerneltrace/kerneltrace.h"
#include "kerneltrace/scriptedfacility.h"
#include "tracefile/stda.h"
#include "platform/doscalls.h"
#include "platform/platformtest.h"
#include "spooler/asynchronous.h"
#include "spooler/options.h"
#include "spooler/rasdata.h"
#include "spooler/termination.h"
#include "tests/spooler/spoolingfixture.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"
#include "tracefile/spoolheader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const USHORT START = 64;
const USHORT END = 64063; // end - start + 1 = 64000

// An STDA image: the header's offsets, the 5 bytes at start, and the 32-byte tail window
// filled with `tail` (everything else in the area is 0x11).
std::vector<UCHAR> Stda(USHORT nextWrite, UCHAR tail = 0x22, UCHAR startByte = 0,
                        USHORT start = START, USHORT end = END)
{
    // Broken offsets still get an image large enough to hold them.
    std::vector<UCHAR> image(std::max<size_t>(static_cast<size_t>(end) + 1, 256), 0x11);
    StdaHeader header = {};
    header.magic = STDA_MAGIC;
    header.version = STDA_VERSION;
    header.headerSize = static_cast<uint16_t>(STDA_HEADER_SIZE);
    header.start = start;
    header.end = end;
    header.nextWrite = nextWrite;
    memcpy(image.data(), &header, sizeof header);
    memset(image.data() + start, startByte, STDA_EMPTY_MARK_SIZE);
    if (end >= STDA_TAIL_WINDOW_OFFSET) {
        memset(image.data() + end - STDA_TAIL_WINDOW_OFFSET, tail, STDA_TAIL_WINDOW_SIZE);
    }
    return image;
}

void Script(const std::vector<UCHAR>& image, bool interruptAfter = false)
{
    ScriptStdaCopy(image.data(), static_cast<ULONG>(image.size()), interruptAfter);
}

// The start-up and set-up lines of a verbose adaptive run with the given count and target.
std::string SetupLines(int files, int percent, ULONG sleepTime)
{
    char selectorLine[64];
    snprintf(selectorLine, sizeof selectorLine, "Local trace buffer segment: %x\n",
             static_cast<unsigned>(rasData.traceBufferSelector));
    return std::to_string(files) + " Trace files specified.\nAdaptive spooling with " +
           std::to_string(percent) + "% target buffer usage specified.\n\nPress CTRL+C to end "
           "KELVARD.\n\n" + selectorLine + "Sleep time: " + std::to_string(sleepTime) + "\n";
}

class AsynchronousSpooling : public SpoolingModeTest {
protected:
    void SetUp() override
    {
        SpoolingModeTest::SetUp();
        RecordSleeps(true);
        options.asyncMode = true;
    }
    ULONG Run() override
    {
        testing::internal::CaptureStdout();
        ULONG rc = RunAsynchronousSpooling(options);
        printed = testing::internal::GetCapturedStdout();
        return rc;
    }
    std::vector<ULONG> Sleeps()
    {
        std::vector<ULONG> sleeps;
        for (ULONG i = 0; i < RecordedSleepCount(); i++) {
            sleeps.push_back(RecordedSleep(i));
        }
        return sleeps;
    }
};

TEST_F(AsynchronousSpooling, WorkedExampleOfSixPasses)
{
    Script(Stda(69));                  // set-up copy: empty
    Script(Stda(38463));               // usage 60
    Script(Stda(69));                  // empty
    Script(Stda(9000, 0x33));          // tail window changed: wrapped
    Script(Stda(9000, 0x44));          // tail window changed: wrapped
    Script(Stda(6463, 0x44));          // usage 10
    Script(Stda(75, 0x44), true);      // usage 0; Ctrl+C during this pass
    ASSERT_EQ(Run(), 0u);

    EXPECT_EQ(printed, SetupLines(10, 30, 2000) +
                           "Trace Buffer Usage:60%\nLast file written: TRACEBUF.000\n"
                           "Sleep time: 980\n"
                           "Trace Buffer is empty\nSleep time: 1960\n"
                           "Trace Buffer has wrapped\nLast file written: TRACEBUF.001\n"
                           "Sleep time: 1960\n"
                           "Trace Buffer has wrapped\nLast file written: TRACEBUF.002\n"
                           "Sleep time: 980\n"
                           "Trace Buffer Usage:10%\nLast file written: TRACEBUF.003\n"
                           "Sleep time: 2665\n"
                           "Trace Buffer Usage:0%\nLast file written: TRACEBUF.004\n"
                           "Sleep time: 60000\n");
    EXPECT_EQ(Sleeps(), (std::vector<ULONG>{2000, 980, 1960, 1960, 980, 2665}));
    EXPECT_EQ(rasData.lastFileNumber, 4);

    // The five written files hold their pass's copy behind a valid header whose length is
    // end + 1; the other five are still unused.
    const USHORT nextWrites[5] = {38463, 9000, 9000, 6463, 75};
    for (int n = 0; n < 10; n++) {
        std::string file = ReadWholeFile(SpoolName(n));
        ASSERT_EQ(file.size(), 64574u) << SpoolName(n);
        const UCHAR* header = reinterpret_cast<const UCHAR*>(file.data());
        if (n >= 5) {
            EXPECT_EQ(SpoolFileLength(header), 0u) << SpoolName(n);
            continue;
        }
        EXPECT_EQ(SpoolFileLength(header), 64064u) << SpoolName(n);
        EXPECT_TRUE(IsSpoolFileHeaderValid(header)) << SpoolName(n);
        StdaHeader stda;
        memcpy(&stda, file.data() + 26, sizeof stda);
        EXPECT_EQ(stda.nextWrite, nextWrites[n]) << SpoolName(n);
    }
}

// A run of the given passes after an empty set-up copy; Ctrl+C comes with the last pass.
struct PassCase {
    const char* what;
    LONG fileCount;
    USHORT targetPercent;
    ULONG intervalMs;
    std::vector<std::vector<UCHAR>> passes;
    std::vector<ULONG> sleepsAfter; // "Sleep time" after each pass
};

TEST_F(AsynchronousSpooling, AdaptsTheSleepWithinItsLimitsAndClamps)
{
    const std::vector<UCHAR> empty = Stda(69);
    const PassCase cases[] = {
        {"limit 1 at 10 files: one empty pass doubles", 10, 30, 2000, {empty}, {4000}},
        {"limit 3 at 11 files: the second empty pass doubles", 11, 30, 2000, {empty, empty},
         {2000, 4000}},
        {"limit 3: four wrapped passes halve", 11, 30, 2000,
         {Stda(9000, 1), Stda(9000, 2), Stda(9000, 3), Stda(9000, 4)}, {2000, 2000, 2000, 1000}},
        {"halving 50 gives 25, clamped back to 50", 10, 30, 50, {Stda(9000, 1), Stda(9000, 2)},
         {50, 50}},
        {"doubling 60000 gives 120000, clamped to 60000", 10, 30, 60000, {empty}, {60000}},
        {"usage 100 with target 30: factor 29", 10, 30, 2000, {Stda(END)}, {580}},
        {"usage one below the target leaves the sleep", 10, 30, 2000, {Stda(START + 18559)},
         {2000}},
        {"a usage pass between empty ones resets the count", 11, 30, 2000,
         {empty, Stda(START + 18559), empty, empty}, {2000, 2000, 2000, 4000}},
    };
    for (const PassCase& c : cases) {
        SetUp();
        options.fileCount = c.fileCount;
        options.targetPercent = c.targetPercent;
        options.intervalMs = c.intervalMs;
        Script(empty);
        for (size_t i = 0; i < c.passes.size(); i++) {
            Script(c.passes[i], i + 1 == c.passes.size());
        }
        ASSERT_EQ(Run(), 0u) << c.what;
        std::string expectedTail;
        std::vector<ULONG> reported;
        size_t at = 0;
        while ((at = printed.find("Sleep time: ", at)) != std::string::npos) {
            at += 12;
            reported.push_back(static_cast<ULONG>(std::stoul(printed.substr(at))));
        }
        ASSERT_FALSE(reported.empty()) << c.what;
        reported.erase(reported.begin()); // the set-up line
        EXPECT_EQ(reported, c.sleepsAfter) << c.what << "\n" << printed;
        TearDown();
    }
}

TEST_F(AsynchronousSpooling, NearEmptyCopiesAreJudgedByStartBytesTailAndUsage)
{
    AdaptiveState state = {};
    state.sleepTime = 2000;
    state.emptyLimit = 1;
    state.wrapLimit = 1;
    state.initialNextWrite = START + 5;
    std::vector<UCHAR> reference = Stda(START + 5);
    memcpy(state.tailSnapshot, reference.data() + END - 100, 32);
    SpoolOptions quiet;
    SetDefaultSpoolOptions(quiet);
    quiet.verbose = false;

    // next-write at its empty value but start bytes not zero: wrapped.
    std::vector<UCHAR> wrapped = Stda(START + 5, 0x22, 0x7F);
    JudgeTraceBuffer(state, wrapped.data(), quiet);
    EXPECT_FALSE(state.bufferEmpty);
    EXPECT_EQ(state.wrapCount, 1);

    // Start bytes zero and another next-write, tail unchanged: judged by usage.
    std::vector<UCHAR> used = Stda(START + 6399);
    JudgeTraceBuffer(state, used.data(), quiet);
    EXPECT_FALSE(state.bufferEmpty);
    EXPECT_EQ(state.usagePercent, 10);
    EXPECT_EQ(state.wrapCount, 0);
    EXPECT_EQ(state.sleepTime, 2000u * 272 / 100);
}

TEST_F(AsynchronousSpooling, FixedTimeWritesEveryPassAndSlashNEndsAfterTheRing)
{
    options.adaptive = false;
    options.intervalMs = 1;
    options.fileCount = 3;
    options.recycle = false;
    for (int i = 0; i < 4; i++) {
        Script(Stda(69)); // empty, yet written: fixed time does not judge
    }
    ASSERT_EQ(Run(), 0u);
    char selectorLine[64];
    snprintf(selectorLine, sizeof selectorLine, "Local trace buffer segment: %x\n",
             static_cast<unsigned>(rasData.traceBufferSelector));
    EXPECT_EQ(printed, std::string("3 Trace files specified.\nFixed time spooling of 1ms "
                                   "specified.\n\nPress CTRL+C to end KELVARD.\n\n") +
                           selectorLine +
                           "Sleep time: 1\nLast file written: TRACEBUF.000\nSleep time: 1\n"
                           "Last file written: TRACEBUF.001\nSleep time: 1\n"
                           "Last file written: TRACEBUF.002\nSleep time: 1\n");
    EXPECT_EQ(Sleeps(), (std::vector<ULONG>{1, 1, 1}));
    for (int n = 0; n < 3; n++) {
        std::string file = ReadWholeFile(SpoolName(n));
        EXPECT_TRUE(IsSpoolFileHeaderValid(reinterpret_cast<const UCHAR*>(file.data())));
    }
    EXPECT_EQ(rasData.lastFileNumber, 2);
}

TEST_F(AsynchronousSpooling, QuietModePrintsOnlyStartupSegmentAndFailureLines)
{
    options.verbose = false;
    Script(Stda(69));
    Script(Stda(38463), true);
    ASSERT_EQ(Run(), 0u);
    char selectorLine[64];
    snprintf(selectorLine, sizeof selectorLine, "Local trace buffer segment: %x\n",
             static_cast<unsigned>(rasData.traceBufferSelector));
    EXPECT_EQ(printed, std::string("10 Trace files specified.\nQuiet mode specified.\nAdaptive "
                                   "spooling with 30% target buffer usage specified.\n\nPress "
                                   "CTRL+C to end KELVARD.\n\n") +
                           selectorLine);
    EXPECT_EQ(SpoolFileLength(reinterpret_cast<const UCHAR*>(ReadWholeFile(SpoolName(0)).data())),
              64064u);
}

TEST_F(AsynchronousSpooling, AStopBeforeTheFirstPassStillLetsThatPassRun)
{
    Script(Stda(69), true); // Ctrl+C during set-up
    Script(Stda(38463));
    ASSERT_EQ(Run(), 0u);
    EXPECT_NE(printed.find("Trace Buffer Usage:60%\nLast file written: TRACEBUF.000\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(Sleeps().size(), 1u);
}

TEST_F(AsynchronousSpooling, EveryFailurePrintsItsLineAndReturnsItsCode)
{
    const std::vector<FailureCase> cases = {
        {"segment", true, TRACE_ENTRY_ALLOC_SEGMENT, CALL_DosOpen, 1, 8,
         "Unable allocate a trace buffer. rc=8\n"},
        {"first copy", true, TRACE_ENTRY_COPY, CALL_DosOpen, 1, 21, "Unable get STDA. rc=21\n"},
        {"copy of a pass", true, TRACE_ENTRY_COPY, CALL_DosOpen, 2, 21,
         "Unable get STDA. rc=21\n"},
        {"date and time", false, TRACE_ENTRY_COPY, CALL_DosGetDateTime, 1, 87,
         "Unable to Get DateTime. rc=87\n"},
        {"write", false, TRACE_ENTRY_COPY, CALL_DosWrite, 1, 112,
         "Unable to write output buffer. rc=112\n"},
        {"rewind", false, TRACE_ENTRY_COPY, CALL_DosSetFilePtr, 1, 6,
         "Unable to reset file pointer. rc=6\n"},
        {"close", false, TRACE_ENTRY_COPY, CALL_DosClose, 1, 6,
         "Unable to close output buffer. rc=6\n"},
        {"close of the last file", false, TRACE_ENTRY_COPY, CALL_DosClose, 2, 6,
         "Unable to close output buffer. rc=6\n"},
        {"free", true, TRACE_ENTRY_FREE_SEGMENT, CALL_DosOpen, 1, 5,
         "Unable to free segment. rc=5\n"},
        {"handle limit", false, TRACE_ENTRY_COPY, CALL_DosSetRelMaxFH, 1, 4,
         "Unable extend number of file handles. rc=4\n"},
        {"open", false, TRACE_ENTRY_COPY, CALL_DosOpen, 1, 32,
         "Unable to Open output file TRACEBUF.000. rc=32\n"},
        {"open of the second file", false, TRACE_ENTRY_COPY, CALL_DosOpen, 2, 32,
         "Unable to Open output file TRACEBUF.001. rc=32\n"},
    };
    WalkFailureTable(cases, [this] {
        options.fileCount = 2;
        Script(Stda(69));
        Script(Stda(38463), true);
    });
}

// The teardown after a failure releases the rest without a word, also when a release fails
// then: the failure's line stays the last and its code the run's. After an orderly end the
// first release that fails is the result, and the releases after it are silent as well.
TEST_F(AsynchronousSpooling, ReleasesThatFailAfterAFailureAddNoLine)
{
    struct Case {
        const char* what;
        PlatformCall call; // fails first, with `code`
        ULONG code;
        const char* last;
    };
    const Case cases[] = {
        {"a write fails, then the close and the free", CALL_DosWrite, 112,
         "Unable to write output buffer. rc=112\n"},
        {"the close at the end fails, then the free", CALL_DosClose, 6,
         "Unable to close output buffer. rc=6\n"},
    };
    for (const Case& c : cases) {
        ScopedTempCwd caseDirectory;
        SetUp();
        options.fileCount = 2;
        Script(Stda(69));
        Script(Stda(38463), true);
        FailNthCall(c.call, 1, c.code);
        if (c.call != CALL_DosClose) {
            FailNthCall(CALL_DosClose, 1, 6);
        }
        FailNthTraceCall(TRACE_ENTRY_FREE_SEGMENT, 1, 5);
        EXPECT_EQ(Run(), c.code) << c.what;
        std::string last = c.last;
        ASSERT_GE(printed.size(), last.size()) << c.what;
        EXPECT_EQ(printed.substr(printed.size() - last.size()), last) << c.what << "\n" << printed;
        EXPECT_EQ(printed.find("Unable to free segment"), std::string::npos) << c.what;
        EXPECT_EQ(printed.find("Unable to close output buffer"),
                  c.call == CALL_DosClose ? printed.size() - last.size() : std::string::npos)
            << c.what;
        EXPECT_EQ(PlatformCallCount(CALL_DosClose), 2u) << c.what << ": both files closed once";
        TearDown();
    }
}

// A set-up copy that fails ends the run before the ring is touched: the spool files of the run
// before stay as they were, and a hint on standard error says what to do where it can.
TEST_F(AsynchronousSpooling, ASetUpCopyThatFailsLeavesTheEarlierFilesAndHints)
{
    // Root is told that it takes only root's buffer; another user, that a group may share one.
    const std::string sharing =
        geteuid() == 0 ? "root's spooler uses only a buffer of root's; 'keltrace off' removes "
                         "this one and 'keltrace on' defines root's\n"
                       : "this user may not use it; 'keltrace on --group GROUP', run by its "
                         "owner, defines one that a group shares\n";
    struct Case {
        const char* what;
        APIRET16 code;
        ULONG ownerUid;
        const char* ownerName;
        std::string hint;
    };
    const Case cases[] = {
        {"no buffer", 21, TRACE_OWNER_UNKNOWN, "",
         "kelvard: no system trace buffer is defined; define one with 'keltrace on'\n"},
        {"another user's", 5, 65534, "nobody",
         "kelvard: the system trace buffer belongs to user nobody (uid 65534) and " + sharing},
        {"a user without a name", 5, 4711, "",
         "kelvard: the system trace buffer belongs to uid 4711 and " + sharing},
        {"an owner unknown", 5, TRACE_OWNER_UNKNOWN, "",
         "kelvard: the system trace buffer belongs to another user and " + sharing},
        {"a broken copy", 13, TRACE_OWNER_UNKNOWN, "", ""},
    };
    for (const Case& c : cases) {
        ScopedTempCwd caseDirectory;
        SetUp();
        options.preallocate = true;
        WriteWholeFile(SpoolName(0), "the run before");
        WriteWholeFile(SpoolName(9), "the run before, last file");
        ScriptTraceBufferOwner(c.ownerUid, c.ownerName);
        FailNthTraceCall(TRACE_ENTRY_COPY, 1, c.code);
        testing::internal::CaptureStderr();
        EXPECT_EQ(Run(), c.code) << c.what;
        std::string errors = testing::internal::GetCapturedStderr();
        ExpectPrintedLast("Unable get STDA. rc=" + std::to_string(c.code) + "\n", c.what);
        EXPECT_EQ(errors, c.hint) << c.what;
        // The handle limit is raised first (the check needs descriptors); no file is opened.
        EXPECT_EQ(PlatformCallCount(CALL_DosSetRelMaxFH), 1u) << c.what;
        EXPECT_EQ(PlatformCallCount(CALL_DosOpen), 0u) << c.what;
        EXPECT_EQ(ReadWholeFile(SpoolName(0)), "the run before") << c.what;
        EXPECT_EQ(ReadWholeFile(SpoolName(9)), "the run before, last file") << c.what;
        EXPECT_EQ(FileSize(SpoolName(1)), -1) << c.what;
        TearDown();
    }
}

// The set-up copy is made before the first spool file is opened, so that the records written
// while the ring is opened go into the first pass's copy instead of being thrown away with it.
TEST_F(AsynchronousSpooling, TheSetUpCopyComesBeforeTheRingIsOpened)
{
    Script(Stda(69));
    Script(Stda(38463));
    FailNthCall(CALL_DosOpen, 1, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Run(), static_cast<ULONG>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(ScriptedCopiesLeft(), 1u) << "the set-up copy was not taken before the ring";
    ResetScriptedFacility();
}

TEST_F(AsynchronousSpooling, ACopyWithOffsetsOutOfBoundsNeverReachesTheLoop)
{
    const std::vector<UCHAR> bad[] = {
        Stda(70, 0x22, 0, 100, 90),    // start above end
        Stda(50, 0x22, 0, 64, 5000),   // next-write below start
        Stda(60, 0x22, 0, 10, 60),     // end below 100: the tail window would leave the STDA
        Stda(198, 0x22, 0, 198, 200),  // the 5 bytes at start would run past end
    };
    for (const std::vector<UCHAR>& image : bad) {
        ScopedTempCwd caseDirectory;
        SetUp();
        Script(Stda(69));
        Script(image);
        EXPECT_EQ(Run(), 13u);
        EXPECT_NE(printed.find("Unable get STDA. rc=13\n"), std::string::npos) << printed;
        TearDown();
    }
}

} // namespace
