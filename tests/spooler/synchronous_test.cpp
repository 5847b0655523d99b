// Synchronous spooling in-process: the scripted facility hands over chosen trace blocks, the
// spool files are real files in a temporary directory.
#include "kerneltrace/scriptedfacility.h"
#include "tracefile/traceblock.h"
#include "platform/doscalls.h"
#include "platform/platformtest.h"
#include "spooler/options.h"
#include "spooler/rasdata.h"
#include "spooler/synchronous.h"
#include "spooler/termination.h"
#include "tests/spooler/spoolingfixture.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"
#include "tracefile/spoolheader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A trace block of `size` bytes: its header (last-offset word, lost mark) and a fill byte.
std::vector<UCHAR> Block(size_t size, UCHAR fill, bool lost = false)
{
    std::vector<UCHAR> block(size, fill);
    TraceBlockHeader header = {};
    header.magic = TRACE_BLOCK_MAGIC;
    header.version = TRACE_BLOCK_VERSION;
    header.headerSize = static_cast<uint16_t>(TRACE_BLOCK_HEADER_SIZE);
    header.lastOffset = static_cast<uint16_t>(size - 1);
    header.lostMark = lost ? TRACE_BLOCK_LOST : 0;
    memcpy(block.data(), &header, sizeof header);
    return block;
}

void Script(const std::vector<UCHAR>& block, bool interruptAfter = false)
{
    ScriptTraceBlock(block.data(), static_cast<ULONG>(block.size()), interruptAfter);
}

const std::string START_64K = "Synchronous polling mode active.\n"
                              "Maximum file size in use: 65562 bytes.\n"
                              "File Buffer segment: *\nLocal trace buffer segment: *\n";

class SynchronousSpooling : public SpoolingModeTest {
protected:
    void SetUp() override
    {
        SpoolingModeTest::SetUp();
        options.syncMode = true;
        options.fileBufferBytes = 65536;
    }
    ULONG Run() override
    {
        testing::internal::CaptureStdout();
        ULONG rc = RunSynchronousSpooling(options);
        printed = WithoutSelectors(testing::internal::GetCapturedStdout());
        return rc;
    }
};

TEST(FileBufferSizes, RoundToWholeBlocksAndAddTheHeader)
{
    struct Case {
        ULONG kbytes;
        ULONG roundedSize;
        USHORT blockCount;
        ULONG fileBufferSize;
    };
    const Case cases[] = {
        {64, 65536, 1, 65562},       {100, 131072, 2, 131098},   {128, 131072, 2, 131098},
        {129, 196608, 3, 196634},    {1024, 1048576, 16, 1048602},
        {4194240, 4294901760u, 65535, 4294901786u},
    };
    for (const Case& c : cases) {
        FileBufferSizes sizes = FileBufferSizesFor(c.kbytes * 1024);
        EXPECT_EQ(sizes.roundedSize, c.roundedSize) << c.kbytes;
        EXPECT_EQ(sizes.blockCount, c.blockCount) << c.kbytes;
        EXPECT_EQ(sizes.fileBufferSize, c.fileBufferSize) << c.kbytes;
    }
}

TEST_F(SynchronousSpooling, UsageLinesFollowTheBlocksOfAFile)
{
    struct Case {
        ULONG kbytes;
        std::vector<int> usage;
    };
    const Case cases[] = {{100, {50, 100}}, {129, {33, 66, 100}}, {1024, {6, 12, 18}}};
    for (const Case& c : cases) {
        ScopedTempCwd caseDirectory;
        SetUp();
        options.fileBufferBytes = c.kbytes * 1024;
        options.fileCount = 1;
        for (size_t i = 0; i < c.usage.size(); i++) {
            Script(Block(100, 0x41), i + 1 == c.usage.size());
        }
        ASSERT_EQ(Run(), 0u);
        std::string expected;
        for (int percent : c.usage) {
            expected += "File Buffer Usage: " + std::to_string(percent) + "%\n";
        }
        expected += "TRACEBUF.000 written to disk for the first time.\n";
        EXPECT_NE(printed.find(expected), std::string::npos) << printed;
        TearDown();
    }
}

TEST_F(SynchronousSpooling, AlternatesTwoFilesAndCountsTheirCycles)
{
    for (int i = 0; i < 6; i++) {
        Script(Block(200 + i, static_cast<UCHAR>('a' + i)), i == 5);
    }
    ASSERT_EQ(Run(), 0u);
    EXPECT_EQ(printed, START_64K +
                           "File Buffer Usage: 100%\nTRACEBUF.000 written to disk for the first "
                           "time.\n"
                           "File Buffer Usage: 100%\nTRACEBUF.001 written to disk for the first "
                           "time.\n"
                           "File Buffer Usage: 100%\nTRACEBUF.000 written to disk 2 times\n"
                           "File Buffer Usage: 100%\nTRACEBUF.001 written to disk 2 times\n"
                           "File Buffer Usage: 100%\nTRACEBUF.000 written to disk 3 times\n"
                           "File Buffer Usage: 100%\nTRACEBUF.001 written to disk 3 times\n");
    // The last pass of each file: header with length = the block's size, then the block.
    for (int n = 0; n < 2; n++) {
        std::string file = ReadWholeFile(SpoolName(n));
        const UCHAR* header = reinterpret_cast<const UCHAR*>(file.data());
        ASSERT_EQ(file.size(), 64574u);
        EXPECT_TRUE(IsSpoolFileHeaderValid(header));
        EXPECT_EQ(SpoolFileLength(header), 204u + n);
        EXPECT_EQ(file[26 + 100], static_cast<char>('e' + n));
    }
    EXPECT_EQ(rasData.lastFileNumber, 1);
}

// The facility delivers each block straight to its place in the file buffer, behind the
// header slot and the blocks before it, also where a block runs across the end of a 64 KB
// tile; the spool file holds the header and the blocks back to back, byte for byte.
TEST_F(SynchronousSpooling, EachBlockIsDeliveredStraightToItsPlaceInTheFileBuffer)
{
    options.fileBufferBytes = 192 * 1024; // three blocks per file
    options.fileCount = 1;
    const size_t sizes[] = {64000, 64512, 30000};
    std::vector<std::vector<UCHAR>> blocks;
    for (size_t i = 0; i < 3; i++) {
        std::vector<UCHAR> block = Block(sizes[i], 0);
        for (size_t k = TRACE_BLOCK_HEADER_SIZE; k < block.size(); k++) {
            block[k] = static_cast<UCHAR>(k * 7 + i * 31);
        }
        blocks.push_back(block);
        Script(block, i == 2);
    }
    ASSERT_EQ(Run(), 0u);
    // The RAS block names the file buffer's first tile, where the buffer begins.
    ULONG fileBuffer = static_cast<ULONG>(rasData.traceBufferSelector) << 16;
    const UCHAR* place = static_cast<const UCHAR*>(DosSelToFlat(fileBuffer)) + 26;
    std::string expected(26, '\0');
    for (size_t i = 0; i < 3; i++) {
        const void* delivered = DosSelToFlat(ScriptedBlockAddress(static_cast<ULONG>(i)));
        EXPECT_EQ(delivered, place) << "block " << i << " is delivered behind the one before";
        place += sizes[i];
        expected.append(reinterpret_cast<const char*>(blocks[i].data()), blocks[i].size());
    }
    std::string file = ReadWholeFile(SpoolName(0));
    ASSERT_EQ(file.size(), expected.size());
    EXPECT_EQ(SpoolFileLength(reinterpret_cast<const UCHAR*>(file.data())), 158512u);
    EXPECT_TRUE(file.compare(26, std::string::npos, expected, 26, std::string::npos) == 0)
        << "the blocks back to back behind the header";
}

TEST_F(SynchronousSpooling, SlashNWritesEachFileOnceAndEndsInOrder)
{
    options.recycle = false;
    Script(Block(300, 1));
    Script(Block(300, 2));
    ASSERT_EQ(Run(), 0u);
    EXPECT_EQ(printed, START_64K +
                           "File Buffer Usage: 100%\nTRACEBUF.000 written to disk for the first "
                           "time.\n"
                           "File Buffer Usage: 100%\nTRACEBUF.001 written to disk for the first "
                           "time.\n");
    // Files closed and buffers freed: the local trace buffer, the file buffer and the control
    // record, as many as were allocated.
    EXPECT_EQ(PlatformCallCount(CALL_DosAllocMem), 3u);
    EXPECT_EQ(PlatformCallCount(CALL_DosFreeMem), 3u);
}

TEST_F(SynchronousSpooling, AStopBetweenBlocksWritesThePartialPass)
{
    options.fileBufferBytes = 128 * 1024; // two blocks per file
    options.fileCount = 1;
    Script(Block(1000, 7), true);
    ASSERT_EQ(Run(), 0u);
    EXPECT_EQ(printed, START_64K.substr(0, START_64K.find("Maximum")) +
                           "Maximum file size in use: 131098 bytes.\n"
                           "File Buffer segment: *\nLocal trace buffer segment: *\n"
                           "File Buffer Usage: 50%\n"
                           "TRACEBUF.000 written to disk for the first time.\n");
    std::string file = ReadWholeFile(SpoolName(0));
    EXPECT_EQ(SpoolFileLength(reinterpret_cast<const UCHAR*>(file.data())), 1000u);
}

TEST_F(SynchronousSpooling, AStopBeforeTheFirstBlockWritesAnUnusedFile)
{
    running.store(0);
    ASSERT_EQ(Run(), 0u);
    EXPECT_EQ(printed, START_64K + "TRACEBUF.000 written to disk for the first time.\n");
    std::string file = ReadWholeFile(SpoolName(0));
    EXPECT_EQ(file.size(), 64574u);
    EXPECT_EQ(SpoolFileLength(reinterpret_cast<const UCHAR*>(file.data())), 0u);
    EXPECT_TRUE(IsSpoolFileHeaderValid(reinterpret_cast<const UCHAR*>(file.data())));
}

// The buffer went between the query and the first copy: the copy still says so.
TEST_F(SynchronousSpooling, WithoutASystemTraceBufferEndsWithEight)
{
    ScriptNoTraceBuffer();
    ASSERT_EQ(Run(), 8u);
    EXPECT_EQ(printed, START_64K + "A System Trace buffer is not defined.\n");
    EXPECT_EQ(running.load(), 0);
    for (int n = 0; n < 2; n++) {
        std::string file = ReadWholeFile(SpoolName(n));
        EXPECT_EQ(file, std::string(64574, '\0')) << "opened and replaced, never written";
    }
}

// Before the ring is opened the facility is asked whether its buffer can be spooled; if not,
// the run ends with what the first copy would have said, the spool files of the run before
// stay as they were, and a hint on standard error says what to do where it can.
TEST_F(SynchronousSpooling, ABufferThatCannotBeSpooledLeavesTheEarlierFilesAndHints)
{
    const std::string noBuffer = "A System Trace buffer is not defined.\n";
    struct Case {
        const char* what;
        APIRET16 code;
        ULONG exitCode;
        std::string line;
        std::string hint;
    };
    const Case cases[] = {
        {"no buffer", 21, 8, noBuffer,
         "kelvard: no system trace buffer is defined; define one with 'keltrace on'\n"},
        {"another user's", 5, 5, "Unable get STDA. rc=5\n",
         "kelvard: the system trace buffer belongs to user nobody (uid 65534) and " +
             std::string(geteuid() == 0
                             ? "root's spooler uses only a buffer of root's; 'keltrace off' "
                               "removes this one and 'keltrace on' defines root's\n"
                             : "this user may not use it; 'keltrace on --group GROUP', run by "
                               "its owner, defines one that a group shares\n")},
        {"not the facility's", 13, 13, "Unable get STDA. rc=13\n", ""},
    };
    for (const Case& c : cases) {
        ScopedTempCwd caseDirectory;
        SetUp();
        options.preallocate = true;
        WriteWholeFile(SpoolName(0), "the run before");
        WriteWholeFile(SpoolName(1), "the run before, last file");
        ScriptTraceBufferOwner(65534, "nobody");
        FailNthTraceCall(TRACE_ENTRY_QUERY_BUFFER, 1, c.code);
        testing::internal::CaptureStderr();
        EXPECT_EQ(Run(), c.exitCode) << c.what;
        std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed, START_64K + c.line) << c.what;
        EXPECT_EQ(errors, c.hint) << c.what;
        // The handle limit is raised first (the check needs descriptors); no file is opened.
        EXPECT_EQ(PlatformCallCount(CALL_DosSetRelMaxFH), 1u) << c.what;
        EXPECT_EQ(PlatformCallCount(CALL_DosOpen), 0u) << c.what;
        EXPECT_EQ(ReadWholeFile(SpoolName(0)), "the run before") << c.what;
        EXPECT_EQ(ReadWholeFile(SpoolName(1)), "the run before, last file") << c.what;
        EXPECT_EQ(running.load(), c.code == 21 ? 0 : 1) << c.what;
        TearDown();
    }
}

// A pass that ends on a failure writes the blocks already handed over first, as a stop would:
// when the system trace buffer is gone (keltrace off), the copy call fails, or a block must be
// refused. Then the failure's line and code follow as before. A pass without a block writes
// nothing, so TRACEBUF.001, which an earlier pass wrote, keeps its data.
TEST_F(SynchronousSpooling, AFailureAfterDeliveredBlocksWritesThemFirst)
{
    struct Case {
        const char* what;
        int blocksBefore;  // delivered in the pass before the failure
        int failure;       // 0: no trace buffer; 1: the copy fails with 31; 2: a block too long
        ULONG code;
        const char* line;
    };
    const Case cases[] = {
        {"no trace buffer after two blocks", 2, 0, 8, "A System Trace buffer is not defined.\n"},
        {"no trace buffer after one block", 1, 0, 8, "A System Trace buffer is not defined.\n"},
        {"no trace buffer at the start of a pass", 0, 0, 8,
         "A System Trace buffer is not defined.\n"},
        {"the copy fails after two blocks", 2, 1, 31, "Unable get STDA. rc=31\n"},
        {"the copy fails at the start of a pass", 0, 1, 31, "Unable get STDA. rc=31\n"},
        {"a block too long after one block", 1, 2, 13, "Unable get STDA. rc=13\n"},
    };
    for (const Case& c : cases) {
        ScopedTempCwd caseDirectory;
        SetUp();
        options.fileBufferBytes = 192 * 1024; // three blocks per file
        options.fileCount = 2;
        // The first pass fills TRACEBUF.000; the failing pass is TRACEBUF.001's.
        for (int i = 0; i < 3; i++) {
            Script(Block(300, static_cast<UCHAR>('a' + i)));
        }
        for (int i = 0; i < c.blocksBefore; i++) {
            Script(Block(500 + i, static_cast<UCHAR>('p' + i)));
        }
        if (c.failure == 0) {
            ScriptNoTraceBuffer();
        } else if (c.failure == 1) {
            FailNthTraceCall(TRACE_ENTRY_COPY, 4 + c.blocksBefore, 31);
        } else {
            std::vector<UCHAR> block = Block(200, 'z');
            uint16_t tooLong = 65000;
            memcpy(block.data() + 10, &tooLong, sizeof tooLong);
            Script(block);
        }
        EXPECT_EQ(Run(), c.code) << c.what;
        std::string expected = START_64K.substr(0, START_64K.find("Maximum")) +
                               "Maximum file size in use: 196634 bytes.\n"
                               "File Buffer segment: *\nLocal trace buffer segment: *\n"
                               "File Buffer Usage: 33%\nFile Buffer Usage: 66%\n"
                               "File Buffer Usage: 100%\n"
                               "TRACEBUF.000 written to disk for the first time.\n";
        if (c.blocksBefore > 0) {
            expected += "File Buffer Usage: 33%\n";
        }
        if (c.blocksBefore > 1) {
            expected += "File Buffer Usage: 66%\n";
        }
        if (c.blocksBefore > 0) {
            expected += "TRACEBUF.001 written to disk for the first time.\n";
        }
        EXPECT_EQ(printed, expected + c.line) << c.what;
        std::string file = ReadWholeFile(SpoolName(1));
        const UCHAR* header = reinterpret_cast<const UCHAR*>(file.data());
        ULONG length = 0;
        for (int i = 0; i < c.blocksBefore; i++) {
            length += 500 + i;
        }
        EXPECT_EQ(SpoolFileLength(header), length) << c.what;
        if (c.blocksBefore > 0) {
            EXPECT_TRUE(IsSpoolFileHeaderValid(header)) << c.what;
            EXPECT_EQ(file[26 + 499], 'p') << c.what;
            EXPECT_EQ(file[26 + length - 1], static_cast<char>('p' + c.blocksBefore - 1))
                << c.what;
        }
        file = ReadWholeFile(SpoolName(0));
        EXPECT_EQ(SpoolFileLength(reinterpret_cast<const UCHAR*>(file.data())), 900u) << c.what;
        ResetScriptedFacility();
        TearDown();
    }
}

// A write that fails on the way out is reported before the failure that ended the pass, whose
// code stays the run's.
TEST_F(SynchronousSpooling, AFailingWriteOnTheWayOutIsReportedToo)
{
    options.fileBufferBytes = 128 * 1024;
    options.fileCount = 1;
    Script(Block(100, 1));
    ScriptNoTraceBuffer();
    FailNthCall(CALL_DosWrite, 1, ERROR_DISK_FULL);
    EXPECT_EQ(Run(), 8u);
    EXPECT_EQ(printed, START_64K.substr(0, START_64K.find("Maximum")) +
                           "Maximum file size in use: 131098 bytes.\n"
                           "File Buffer segment: *\nLocal trace buffer segment: *\n"
                           "File Buffer Usage: 50%\n"
                           "Unable to write output buffer. rc=112\n"
                           "A System Trace buffer is not defined.\n");
}

// The teardown after a failure releases the rest without a word, also when a release fails
// then: the failure's line stays the last and its code the run's. After an orderly end the
// first release that fails is the result, and the releases after it are silent as well.
TEST_F(SynchronousSpooling, ReleasesThatFailAfterAFailureAddNoLine)
{
    struct Case {
        const char* what;
        bool copyFails; // else the run ends in order and the segment's free fails first
        ULONG code;
        const char* last;
    };
    const Case cases[] = {
        {"the copy fails, then a close and every free", true, 21, "Unable get STDA. rc=21\n"},
        {"the free of the segment fails, then the file buffer's", false, 5,
         "Unable to free segment. rc=5\n"},
    };
    for (const Case& c : cases) {
        ScopedTempCwd caseDirectory;
        SetUp();
        options.recycle = false;
        options.fileCount = 2;
        if (c.copyFails) {
            FailNthTraceCall(TRACE_ENTRY_COPY, 1, 21);
            FailNthCall(CALL_DosClose, 1, 6);
        } else {
            Script(Block(100, 1));
            Script(Block(100, 2));
        }
        FailNthTraceCall(TRACE_ENTRY_FREE_SEGMENT, 1, 5);
        FailNthCall(CALL_DosFreeMem, 1, 487); // the file buffer's, as entry 39 frees nothing
        EXPECT_EQ(Run(), c.code) << c.what;
        std::string last = c.last;
        ASSERT_GE(printed.size(), last.size()) << c.what;
        EXPECT_EQ(printed.substr(printed.size() - last.size()), last) << c.what << "\n" << printed;
        EXPECT_EQ(printed.find("Unable to free buffer"), std::string::npos) << c.what;
        EXPECT_EQ(printed.find("Unable to close output buffer"), std::string::npos) << c.what;
        EXPECT_EQ(PlatformCallCount(CALL_DosClose), 2u) << c.what << ": both files closed once";
        EXPECT_EQ(PlatformCallCount(CALL_DosFreeMem), 2u) << c.what
                                                          << ": file buffer and control record";
        TearDown();
    }
}

TEST_F(SynchronousSpooling, RegistrationHeldElsewhereStopsBeforeAnyBufferOrFile)
{
    FailNthTraceCall(TRACE_ENTRY_ENTER_SYNCHRONOUS, 1, 5);
    ASSERT_EQ(Run(), 5u);
    EXPECT_EQ(printed, "Unable to operate in Synchronous Mode.\nAnother process is using "
                       "Synchronous Mode or Synchronous Mode is not available.\n");
    EXPECT_EQ(PlatformCallCount(CALL_DosAllocMem), 0u);
    EXPECT_EQ(FileSize(SpoolName(0)), -1);
}

TEST_F(SynchronousSpooling, AShorterPassLeavesTheOlderTailBehindItsLength)
{
    options.fileBufferBytes = 128 * 1024;
    options.fileCount = 1;
    Script(Block(1000, 'x'));
    Script(Block(1000, 'y'));
    Script(Block(100, 'z'), true);
    ASSERT_EQ(Run(), 0u);
    std::string file = ReadWholeFile(SpoolName(0));
    EXPECT_EQ(SpoolFileLength(reinterpret_cast<const UCHAR*>(file.data())), 100u);
    EXPECT_EQ(file[26 + 99], 'z');
    EXPECT_EQ(file[26 + 100], 'x') << "the first pass's bytes are still behind the new data";
    EXPECT_EQ(file[26 + 1999], 'y');
}

TEST_F(SynchronousSpooling, LostBlocksAreReportedUnlessQuiet)
{
    Script(Block(100, 1, true), true);
    ASSERT_EQ(Run(), 0u);
    EXPECT_EQ(printed, START_64K +
                           "Trace events lost due to system buffers wrapping.\n"
                           "File Buffer Usage: 100%\nTRACEBUF.000 written to disk for the first "
                           "time.\n");

    ScopedTempCwd quietDirectory;
    SetUp();
    options.verbose = false;
    Script(Block(100, 1, true), true);
    ASSERT_EQ(Run(), 0u);
    EXPECT_EQ(printed, START_64K);
}

TEST_F(SynchronousSpooling, ABlockTooLongForTheBuffersIsRefusedWhole)
{
    std::vector<UCHAR> block = Block(200, 3);
    uint16_t tooLong = 65000; // beyond the 64574-byte local buffer
    memcpy(block.data() + 10, &tooLong, sizeof tooLong);
    Script(block);
    ASSERT_EQ(Run(), 13u);
    EXPECT_EQ(printed, START_64K + "Unable get STDA. rc=13\n");
}

TEST_F(SynchronousSpooling, EveryFailurePrintsItsLineAndReturnsItsCode)
{
    const std::vector<FailureCase> cases = {
        {"registration", true, TRACE_ENTRY_ENTER_SYNCHRONOUS, CALL_DosOpen, 1, 170,
         "Another process is using Synchronous Mode or Synchronous Mode is not available.\n"},
        {"file buffer", false, TRACE_ENTRY_COPY, CALL_DosAllocMem, 1, 8,
         "Unable allocate a trace buffer. rc=8\n"},
        {"local trace buffer", true, TRACE_ENTRY_ALLOC_SEGMENT, CALL_DosOpen, 1, 8,
         "Unable allocate a trace buffer. rc=8\n"},
        {"control record", false, TRACE_ENTRY_COPY, CALL_DosAllocMem, 3, 8,
         "Unable allocate a trace buffer. rc=8\n"},
        {"query", true, TRACE_ENTRY_QUERY_BUFFER, CALL_DosOpen, 1, 5,
         "Unable get STDA. rc=5\n"},
        {"copy", true, TRACE_ENTRY_COPY, CALL_DosOpen, 1, 21, "Unable get STDA. rc=21\n"},
        {"date and time", false, TRACE_ENTRY_COPY, CALL_DosGetDateTime, 1, 87,
         "Unable to Get DateTime. rc=87\n"},
        {"write", false, TRACE_ENTRY_COPY, CALL_DosWrite, 1, 112,
         "Unable to write output buffer. rc=112\n"},
        // The first call starts TRACEBUF.000 on its way to the disk, the third gives back its
        // pages after TRACEBUF.001 was written.
        {"write behind", false, TRACE_ENTRY_COPY, CALL_DosSetFileCache, 1, 5,
         "Unable to write output buffer. rc=5\n"},
        {"pages given back", false, TRACE_ENTRY_COPY, CALL_DosSetFileCache, 3, 6,
         "Unable to write output buffer. rc=6\n"},
        {"handle limit", false, TRACE_ENTRY_COPY, CALL_DosSetRelMaxFH, 1, 4,
         "Unable extend number of file handles. rc=4\n"},
        {"open", false, TRACE_ENTRY_COPY, CALL_DosOpen, 2, 32,
         "Unable to Open output file TRACEBUF.001. rc=32\n"},
        {"close", false, TRACE_ENTRY_COPY, CALL_DosClose, 1, 6,
         "Unable to close output buffer. rc=6\n"},
        {"free segment", true, TRACE_ENTRY_FREE_SEGMENT, CALL_DosOpen, 1, 5,
         "Unable to free segment. rc=5\n"},
        // The first DosFreeMem is the local trace buffer's (entry 39).
        {"free file buffer", false, TRACE_ENTRY_COPY, CALL_DosFreeMem, 2, 487,
         "Unable to free buffer. rc=487\n"},
        {"free control record", false, TRACE_ENTRY_COPY, CALL_DosFreeMem, 3, 487,
         "Unable to free buffer. rc=487\n"},
    };
    WalkFailureTable(cases, [this] {
        options.recycle = false;
        options.fileCount = 2;
        Script(Block(100, 1));
        Script(Block(100, 2));
    });
}

} // namespace
