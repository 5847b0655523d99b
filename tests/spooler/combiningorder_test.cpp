// The oldest spool file among files whose dates and times tie to the hundredth: the copy
// numbers of STDA copies and the block numbers of trace blocks in the payloads decide, where
// every tied file carries one of the same kind; otherwise the lowest file number is the oldest.
#include "tracefile/stda.h"
#include "tracefile/traceblock.h"
#include "platform/os2error.h"
#include "spooler/combining.h"
#include "tests/spooler/combiningsupport.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"
#include "tracefile/spoolheader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

enum PayloadForm {
    STDA_COPY,     // an STDA copy with its copy number
    TRACE_BLOCKS,  // trace blocks, the first with its block number
    TEXT,          // neither
    SHORT_STDA,    // "STDA" but cut before the copy number
};

// A payload of the form with `number`, naming its file.
std::string NumberedPayload(int n, PayloadForm form, uint32_t number)
{
    std::string tail = "payload of " + SpoolName(n);
    if (form == STDA_COPY) {
        StdaHeader stda = {};
        stda.magic = STDA_MAGIC;
        stda.copyNumber = number;
        return std::string(reinterpret_cast<const char*>(&stda), sizeof stda) + tail;
    }
    if (form == TRACE_BLOCKS) {
        TraceBlockHeader block = {};
        block.magic = TRACE_BLOCK_MAGIC;
        block.blockNumber = number;
        return std::string(reinterpret_cast<const char*>(&block), sizeof block) + tail;
    }
    if (form == SHORT_STDA) {
        StdaHeader stda = {};
        stda.magic = STDA_MAGIC;
        stda.copyNumber = number;
        return std::string(reinterpret_cast<const char*>(&stda), offsetof(StdaHeader, copyNumber));
    }
    return tail;
}

// One file of a case: when it was written and what its payload says.
struct TiedFile {
    int hundredths; // 12:10:00.hundredths
    PayloadForm form;
    uint32_t number;
};

struct TieCase {
    const char* what;
    std::vector<TiedFile> files; // TRACEBUF.000, 001, ...
    std::vector<int> order;      // the files as TRACEBUF.TRC must hold them
    ULONG tieReads;              // tied files read for their numbers, up to the first
                                 // that cannot be placed
};

const TieCase TIE_CASES[] = {
    // /T1 wrote five files in one hundredth; the ring went on from 002.
    {"all tied, STDA copies", {{5, STDA_COPY, 14}, {5, STDA_COPY, 15}, {5, STDA_COPY, 11},
                               {5, STDA_COPY, 12}, {5, STDA_COPY, 13}},
     {2, 3, 4, 0, 1}, 5},
    {"all tied, trace blocks", {{5, TRACE_BLOCKS, 40}, {5, TRACE_BLOCKS, 8},
                                {5, TRACE_BLOCKS, 24}, {5, TRACE_BLOCKS, 32}},
     {1, 2, 3, 0}, 4},
    // Only the files at the earliest time take part; 002 is later however small its number.
    {"two tied at the earliest", {{7, STDA_COPY, 21}, {3, STDA_COPY, 20}, {9, STDA_COPY, 1},
                                  {3, STDA_COPY, 19}},
     {3, 0, 1, 2}, 2},
    // Without numbers of one kind the lowest number is the oldest, as the dates alone say.
    {"tied text payloads", {{5, TEXT, 0}, {5, TEXT, 0}, {5, TEXT, 0}}, {0, 1, 2}, 1},
    {"tied, one without a number", {{5, STDA_COPY, 9}, {5, TEXT, 0}, {5, STDA_COPY, 3}},
     {0, 1, 2}, 2},
    {"tied, copies and blocks", {{5, TRACE_BLOCKS, 9}, {5, STDA_COPY, 3}}, {0, 1}, 2},
    {"tied, a copy too short for its number", {{5, STDA_COPY, 9}, {5, SHORT_STDA, 3}}, {0, 1},
     2},
    // Equal numbers: the lower file number.
    {"tied with equal numbers", {{5, STDA_COPY, 4}, {5, STDA_COPY, 4}, {5, STDA_COPY, 7}},
     {0, 1, 2}, 3},
    // No tie: the numbers are never looked at, however they run.
    {"no tie", {{6, STDA_COPY, 1}, {5, STDA_COPY, 2}, {7, STDA_COPY, 3}}, {1, 2, 0}, 0},
};

TEST_F(Combining, TiedDatesAreOrderedByTheNumbersInThePayloads)
{
    for (const TieCase& c : TIE_CASES) {
        ScopedTempCwd caseDirectory;
        ResetPlatformTest();
        int tied = 0;
        int earliest = 100;
        for (const TiedFile& file : c.files) {
            earliest = std::min(earliest, file.hundredths);
        }
        for (size_t n = 0; n < c.files.size(); n++) {
            const TiedFile& file = c.files[n];
            std::string payload = NumberedPayload(static_cast<int>(n), file.form, file.number);
            WriteWholeFile(SpoolName(static_cast<int>(n)),
                           Header(static_cast<ULONG>(payload.size()), At(10, 0, file.hundredths)) +
                               payload + "stale tail");
            tied += file.hundredths == earliest ? 1 : 0;
        }
        ASSERT_EQ(Run(), 0u) << c.what << "\n" << printed.all;
        int oldest = c.order.front();
        std::string runs = RunLine(oldest, static_cast<int>(c.files.size()) - 1);
        if (oldest > 0) {
            runs += RunLine(0, oldest - 1);
        }
        EXPECT_EQ(printed.all, runs + CREATED_LINE) << c.what;
        EXPECT_EQ(ReadWholeFile(COMBINED), ExpectedCombined(caseDirectory.path, c.order)) << c.what;
        // The probe opens each file, held from then on, and fails at the next number; then
        // TRACEBUF.TRC. The scan reads each header; only a tie reads tied files' payloads.
        ULONG files = static_cast<ULONG>(c.files.size());
        EXPECT_EQ(PlatformCallCount(CALL_DosOpen), files + 2) << c.what;
        EXPECT_EQ(PlatformCallCount(CALL_DosRead), files + c.tieReads) << c.what;
        EXPECT_EQ(c.tieReads != 0, tied > 1) << c.what;
    }
}

// Reading the tied files fails as reading any input file does.
TEST_F(Combining, AFailureWhileReadingTiedFilesPrintsItsLine)
{
    struct Case {
        bool held;  // the handle limit was raised and the files are held
        PlatformCall call;
        ULONG n;
        APIRET code;
        std::string output;
    };
    // Two files, both tied. Held: the probe opens 000 and 001 and fails at 002, the scan reads
    // 001 and 000, and the tie moves to the start of 000 and 001 and reads them. Not held: the probe and the scan have each opened and closed both files, and the
    // tie opens, reads and closes 000 and 001.
    const Case cases[] = {
        {false, CALL_DosOpen, 6, 5, "Unable to Open input file TRACEBUF.000. rc=5\n"},
        {false, CALL_DosOpen, 7, 5, "Unable to Open input file TRACEBUF.001. rc=5\n"},
        {false, CALL_DosRead, 3, 30, "Unable to read input buffer. rc=30\n"},
        {false, CALL_DosClose, 6, 6, "Unable to close input buffer. rc=6\n"},
        {true, CALL_DosSetFilePtr, 1, 25, "Unable to reset file pointer. rc=25\n"},
        {true, CALL_DosSetFilePtr, 2, 25, "Unable to reset file pointer. rc=25\n"},
        {true, CALL_DosRead, 3, 30, "Unable to read input buffer. rc=30\n"},
        {true, CALL_DosRead, 4, 30, "Unable to read input buffer. rc=30\n"},
    };
    for (const Case& c : cases) {
        ScopedTempCwd caseDirectory;
        ResetPlatformTest();
        for (int n = 0; n < 2; n++) {
            std::string payload = NumberedPayload(n, STDA_COPY, static_cast<uint32_t>(2 - n));
            WriteWholeFile(SpoolName(n),
                           Header(static_cast<ULONG>(payload.size()), At(10)) + payload);
        }
        WriteWholeFile(COMBINED, EARLIER_COMBINED);
        if (!c.held) {
            FailNthCall(CALL_DosSetRelMaxFH, 1, ERROR_INVALID_PARAMETER);
        }
        FailNthCall(c.call, c.n, c.code);
        EXPECT_EQ(Run(), c.code) << c.output;
        EXPECT_EQ(printed.all, c.output);
        EXPECT_EQ(printed.flushed, c.output);
        EXPECT_EQ(ReadWholeFile(COMBINED), EARLIER_COMBINED);
    }
}

} // namespace
