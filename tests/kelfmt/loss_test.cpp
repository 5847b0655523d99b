// Loss is never silent: records overwritten before a copy, records lost before a trace block,
// sequence numbers missing between or within chunks, and the sources' own loss records, each
// in a line of the stream where it happens and counted in the summary.
#include "tests/kelfmt/fixtures.h"
#include "tests/kelfmt/kelfmtrun.h"
#include "tests/support/files.h"
#include "tracefacility/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The number fills the three millisecond digits, so 6 gives .006000. It must stay within 0 to 999,
// or the text would no longer have the shape of a time.
std::string Line(int milliseconds, const std::string& rest)
{
    char time[40];
    snprintf(time, sizeof time, "2026-12-22 15:49:27.%03d000 ", milliseconds);
    return time + rest + "\n";
}

// The sequence number doubles as the event's milliseconds, so event 6 is expected at .006000. The
// records given to the cases must be stamped the same way, or no line would match.
std::string Event(int sequence, const std::string& text)
{
    return Line(sequence, "cpu 2 100/101 user 7/8 \"" + text + "\"");
}

struct LossCase {
    const char* description;
    std::string file;     // written as TRACEBUF.TRC
    std::string output;   // all of standard output
    std::string lostLine; // the summary's line of events lost
};

using KelfmtLoss = KelfmtTest;

TEST_F(KelfmtLoss, EachLossIsReportedWhereItHappensAndCounted)
{
    // Each loss line carries the time of the record that follows the loss. Numbers that a copy or
    // block already reports as lost are not reported again as a gap: from 0 to 6 the numbers 1 to
    // 5 are missing, and the 5 overwritten records account for all of them. Where a block reports
    // only 2 of the missing 1 to 4, the remaining 3 and 4 become a sequence gap, and the total is
    // 2 + 2 = 4. A number that falls, from 4 to 0, means a new buffer and adds nothing to the
    // loss.
    std::vector<LossCase> cases = {
        {"records overwritten before a copy",
         JoinedFile({PlainStda({UserRecord(0, "a")}),
                     PlainStda({UserRecord(6, "b"), UserRecord(7, "c")}, 5)}),
         Event(0, "a") +
             Line(6, "-- 5 records lost: overwritten in the trace buffer before this copy "
                     "(TRACEBUF.TRC, offset 2074)") +
             Event(6, "b") + Event(7, "c"),
         "events lost: 5 (5 overwritten, 0 before lost blocks, 0 in sequence gaps)"},
        {"a copy missing between two",
         JoinedFile({PlainStda({UserRecord(0, "a"), UserRecord(1, "b")}),
                     PlainStda({UserRecord(5, "c")})}),
         Event(0, "a") + Event(1, "b") +
             Line(5, "-- 3 records lost: sequence numbers 2 ... 4 are missing (TRACEBUF.TRC, "
                     "offset 2074)") +
             Event(5, "c"),
         "events lost: 3 (0 overwritten, 0 before lost blocks, 3 in sequence gaps)"},
        {"a gap inside a copy",
         JoinedFile({PlainStda({UserRecord(0, "a"), UserRecord(3, "b")})}),
         Event(0, "a") +
             Line(3, "-- 2 records lost: sequence numbers 1 ... 2 are missing (TRACEBUF.TRC, "
                     "offset 132)") +
             Event(3, "b"),
         "events lost: 2 (0 overwritten, 0 before lost blocks, 2 in sequence gaps)"},
        {"a block marked lost",
         JoinedFile({MakeBlock({UserRecord(0, "a")}),
                     MakeBlock({UserRecord(5, "b")}, true, 4)}),
         Event(0, "a") +
             Line(5, "-- 4 records lost: the system buffers wrapped before this block "
                     "(TRACEBUF.TRC, offset 127)") +
             Event(5, "b"),
         "events lost: 4 (0 overwritten, 4 before lost blocks, 0 in sequence gaps)"},
        {"a block marked lost with more missing than it counts",
         JoinedFile({MakeBlock({UserRecord(0, "a")}),
                     MakeBlock({UserRecord(5, "b")}, true, 2)}),
         Event(0, "a") +
             Line(5, "-- 2 records lost: the system buffers wrapped before this block "
                     "(TRACEBUF.TRC, offset 127)") +
             Line(5, "-- 2 records lost: sequence numbers 3 ... 4 are missing (TRACEBUF.TRC, "
                     "offset 127)") +
             Event(5, "b"),
         "events lost: 4 (0 overwritten, 2 before lost blocks, 2 in sequence gaps)"},
        {"the buffer defined anew",
         JoinedFile({PlainStda({UserRecord(4, "a")}), PlainStda({UserRecord(0, "b")})}),
         Event(4, "a") +
             Line(0, "-- sequence numbers start again at 0: the trace buffer was defined "
                     "anew (TRACEBUF.TRC, offset 2074)") +
             Event(0, "b"),
         "events lost: 0 (0 overwritten, 0 before lost blocks, 0 in sequence gaps)"},
    };
    for (const LossCase& loss : cases) {
        SCOPED_TRACE(loss.description);
        // Each case uses the same file name, because the expected loss lines quote it.
        WriteWholeFile("TRACEBUF.TRC", loss.file);
        ProgramResult run = Kelfmt({"TRACEBUF.TRC"});
        // Loss is reported but is no failure of kelfmt, so the exit status stays 0.
        EXPECT_EQ(run.exitStatus, 0) << run.errors;
        EXPECT_EQ(run.output, loss.output);
        // The line ends on both sides make this match a whole line of the summary, not a part of a
        // longer one.
        EXPECT_NE(run.errors.find("\n" + loss.lostLine + "\n"), std::string::npos) << run.errors;
    }
}

// A file that begins at sequence number 10 is not charged with the numbers 0 to 9: only the 3
// records its copy reports as overwritten count.
TEST_F(KelfmtLoss, FirstCopyOverwrittenAndSourceLossesAreCounted)
{
    std::string count(8, '\0');
    // The count is eight bytes with the lowest first, so setting the first byte alone gives 42.
    count[0] = 42;
    WriteWholeFile("TRACEBUF.000",
                   AsyncSpoolFile(PlainStda(
                       {UserRecord(10, "a"), KindRecord(11, RECORD_KIND_LOSS, count)}, 3)));
    ProgramResult run = Kelfmt({"TRACEBUF.000"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.output,
              Line(10, "-- 3 records lost: overwritten in the trace buffer before this copy "
                       "(TRACEBUF.000, offset 26)") +
                  Event(10, "a") + Line(11, "cpu 2 100/101 loss 7/8: the source lost 42 events"));
    // The 42 events lost by the source have a total of their own and are not added to the 3. The
    // loss record takes sequence number 11 directly after 10, so no gap arises either.
    EXPECT_NE(run.errors.find("events lost: 3 (3 overwritten, 0 before lost blocks, 0 in "
                              "sequence gaps)\nevents lost by their sources: 42\n"),
              std::string::npos)
        << run.errors;
}

TEST_F(KelfmtLoss, LossesAreCountedEvenWhenFilteredOut)
{
    WriteWholeFile("TRACEBUF.TRC",
                   JoinedFile({PlainStda({UserRecord(0, "a")}), PlainStda({UserRecord(5, "b")})}));
    // The filter matches neither user event, so only the loss line is left in the output. The gap
    // from 1 to 4 can be found only if sequence numbers are followed before events are filtered
    // out.
    ProgramResult run = Kelfmt({"--event", "generated", "TRACEBUF.TRC"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.output, Line(5, "-- 4 records lost: sequence numbers 1 ... 4 are missing "
                                  "(TRACEBUF.TRC, offset 2074)"));
    // Both events count as read though none is shown. The match stops at the bracket, since the
    // split by cause is checked by the cases above.
    EXPECT_NE(run.errors.find("events shown: 0 of 2 read\nevents lost: 4 ("), std::string::npos)
        << run.errors;
}

} // namespace
