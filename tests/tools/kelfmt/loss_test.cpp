// Loss is never silent: records overwritten before a copy, records lost before a trace block,
// sequence numbers missing between or within chunks, and the sources' own loss records, each
// in a line of the stream where it happens and counted in the summary.
#include "tests/tools/kelfmt/fixtures.h"
#include "tests/tools/kelfmt/kelfmtrun.h"
#include "tests/support/files.h"
#include "tracefile/record.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Builds one expected output line. The second is fixed and only the milliseconds vary, padded to
// three digits and followed by a literal 000, so 7 gives 27.007000. Keep the argument within 0 to
// 999: a fourth digit would widen the fraction instead of carrying into the seconds.
std::string Line(int milliseconds, const std::string& rest)
{
    // Large enough for the fixed text around even the longest int, so snprintf does not cut the
    // line short.
    char time[40];
    snprintf(time, sizeof time, "2026-12-22 15:49:27.%03d000 ", milliseconds);
    return time + rest + "\n";
}

// The sequence number doubles as the millisecond, so the expectations need a record's time to
// follow from its number: record 6 is expected at .006. CPU, task and the rest are the same for
// each user record, which leaves number and text to tell them apart.
std::string Event(int sequence, const std::string& text)
{
    return Line(sequence, "cpu 2 100/101 user 7/8 \"" + text + "\"");
}

struct LossCase {
    const char* description;
    std::string file;     // written as TRACEBUF.TRC
    // Compared as a whole, so a missing, extra or misplaced line fails the case.
    std::string output;   // all of standard output
    // Given without line ends; the test adds them before it searches the error output.
    std::string lostLine; // the summary's line of events lost
};

using KelfmtLoss = KelfmtTest;

// A loss line carries the time of the record that follows the loss and stands directly before it,
// hence the same number in Line and the next Event. Each lost record is counted under one cause
// only.
TEST_F(KelfmtLoss, EachLossIsReportedWhereItHappensAndCounted)
{
    // The expected numbers follow from the records around the hole. Between 0 and 6, a count of 5
    // overwritten explains 1 to 5, so no gap is reported as well. Where a block counts 2 lost
    // between 0 and 5, that covers 1 and 2, and the remaining 3 and 4 are reported as a gap: two
    // lines, 4 in total. A number that falls, 4 then 0, means a new start and adds nothing to the
    // losses.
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
        WriteWholeFile("TRACEBUF.TRC", loss.file);
        ProgramResult run = Kelfmt({"TRACEBUF.TRC"});
        // Losing records is reported but is not a failure of the run.
        EXPECT_EQ(run.exitStatus, 0) << run.errors;
        EXPECT_EQ(run.output, loss.output);
        // The line ends on both sides make this match a complete summary line, not a part of a
        // longer one.
        EXPECT_NE(run.errors.find("\n" + loss.lostLine + "\n"), std::string::npos) << run.errors;
    }
}

// With no earlier record to compare against, the loss before record 10 can only come from the
// copy's own count of 3. The 42 events lost by the source are kept in a total of their own and do
// not raise the 3.
TEST_F(KelfmtLoss, FirstCopyOverwrittenAndSourceLossesAreCounted)
{
    // An eight-byte count with its lowest byte first, so setting byte 0 alone makes it 42.
    std::string count(8, '\0');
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
    // One string across both lines also checks that the sources' total comes directly after the
    // events lost.
    EXPECT_NE(run.errors.find("events lost: 3 (3 overwritten, 0 before lost blocks, 0 in "
                              "sequence gaps)\nevents lost by their sources: 42\n"),
              std::string::npos)
        << run.errors;
}

// The filter matches neither user record, yet the gap between 0 and 5 is still reported as 4 lost.
// Sequence numbers therefore have to be followed before events are filtered out; otherwise hidden
// records would look lost or real gaps would vanish.
TEST_F(KelfmtLoss, LossesAreCountedEvenWhenFilteredOut)
{
    WriteWholeFile("TRACEBUF.TRC",
                   JoinedFile({PlainStda({UserRecord(0, "a")}), PlainStda({UserRecord(5, "b")})}));
    ProgramResult run = Kelfmt({"--event", "generated", "TRACEBUF.TRC"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.output, Line(5, "-- 4 records lost: sequence numbers 1 ... 4 are missing "
                                  "(TRACEBUF.TRC, offset 2074)"));
    EXPECT_NE(run.errors.find("events shown: 0 of 2 read\nevents lost: 4 ("), std::string::npos)
        << run.errors;
}

// Where the trace begins is said apart from its losses: records numbered before the first one
// the files hold were re-used by the ring or written before spooling began, and are no loss.
struct BeginningCase {
    const char* description;
    std::vector<std::pair<std::string, std::string>> files; // name and bytes, in command order
    std::string beginsLine;                                  // "" when none is expected
    std::string lostLine;
};

// The beginning is the first record's number less the losses counted directly before it, and not
// below zero: 10 with 3 overwritten begins at 7, 9 with 4 lost begins at 5, 3 with 10 lost begins
// at 0.
TEST_F(KelfmtLoss, TheSummarySaysWhereTheTraceBeginsApartFromItsLosses)
{
    const std::string noLoss =
        "events lost: 0 (0 overwritten, 0 before lost blocks, 0 in sequence gaps)";
    // Starts after the verb because the verb changes with the number: "1 earlier record is", "5000
    // earlier records are".
    const std::string before = " not in these files (the ring re-used their spool files, or "
                               "they were written before spooling began)";
    // In the case with files out of order, record 200 comes from the file named second. The trace
    // must still begin there, and the 99 missing records are 201 to 299; taken in command order,
    // 300 then 200 would look like a new start instead.
    std::vector<BeginningCase> cases = {
        {"the first record since the definition",
         {{"TRACEBUF.000", AsyncSpoolFile(PlainStda({UserRecord(0, "a"), UserRecord(1, "b")}))}},
         "trace begins at record 0: the first since the buffer was defined", noLoss},
        {"one record before",
         {{"TRACEBUF.000", AsyncSpoolFile(PlainStda({UserRecord(1, "a")}))}},
         "trace begins at record 1: 1 earlier record is" + before, noLoss},
        {"a ring that re-used its first files",
         {{"TRACEBUF.TRC", JoinedFile({PlainStda({UserRecord(5000, "a")}),
                                       PlainStda({UserRecord(5001, "b")})})}},
         "trace begins at record 5000: 5000 earlier records are" + before, noLoss},
        {"records overwritten before the first copy are lost, not before it",
         {{"TRACEBUF.000", AsyncSpoolFile(PlainStda({UserRecord(10, "a")}, 3))}},
         "trace begins at record 7: 7 earlier records are" + before,
         "events lost: 3 (3 overwritten, 0 before lost blocks, 0 in sequence gaps)"},
        {"records lost before the first block are lost, not before it",
         {{"TRACEBUF.000", SyncSpoolFile({MakeBlock({UserRecord(9, "a")}, true, 4)})}},
         "trace begins at record 5: 5 earlier records are" + before,
         "events lost: 4 (0 overwritten, 4 before lost blocks, 0 in sequence gaps)"},
        {"a block that counts more lost than its number leaves none before",
         {{"TRACEBUF.000", SyncSpoolFile({MakeBlock({UserRecord(3, "a")}, true, 10)})}},
         "trace begins at record 0: the first since the buffer was defined",
         "events lost: 10 (0 overwritten, 10 before lost blocks, 0 in sequence gaps)"},
        {"an empty first block",
         {{"TRACEBUF.000", SyncSpoolFile({MakeBlock({}, false, 0, 42),
                                          MakeBlock({UserRecord(42, "a")})})}},
         "trace begins at record 42: 42 earlier records are" + before, noLoss},
        {"files named out of order begin with the oldest",
         {{"TRACEBUF.001", AsyncSpoolFile(PlainStda({UserRecord(300, "b")}), 50)},
          {"TRACEBUF.000", AsyncSpoolFile(PlainStda({UserRecord(200, "a")}), 10)}},
         "trace begins at record 200: 200 earlier records are" + before,
         "events lost: 99 (0 overwritten, 0 before lost blocks, 99 in sequence gaps)"},
        {"no chunk at all", {{"TRACEBUF.000", std::string(64574, '\0')}}, "", noLoss},
    };
    for (const BeginningCase& beginning : cases) {
        SCOPED_TRACE(beginning.description);
        std::vector<std::string> names;
        for (const auto& file : beginning.files) {
            WriteWholeFile(file.first, file.second);
            names.push_back(file.first);
        }
        // The summary must be the same in both output forms, so the files are written once and
        // read twice.
        for (bool json : {false, true}) {
            // A copy, so that --json does not end up in the names used for the next run and for
            // the removal below.
            std::vector<std::string> arguments = names;
            if (json) {
                arguments.insert(arguments.begin(), "--json");
            }
            ProgramResult run = Kelfmt(arguments);
            EXPECT_EQ(run.exitStatus, 0) << run.errors;
            EXPECT_NE(run.errors.find("\n" + beginning.lostLine + "\n"), std::string::npos)
                << run.errors;
            // An empty expectation needs its own check that the words are absent; searching for an
            // empty line would not show that.
            if (beginning.beginsLine.empty()) {
                EXPECT_EQ(run.errors.find("trace begins"), std::string::npos) << run.errors;
            } else {
                EXPECT_NE(run.errors.find("\n" + beginning.beginsLine + "\n"), std::string::npos)
                    << run.errors;
            }
            // Standard output carries the events or the JSON document, so the beginning may appear
            // only among the errors, in both forms.
            EXPECT_EQ(run.output.find("trace begins"), std::string::npos) << "summary only";
        }
        // Removed after both runs, so that the next case starts without this one's files. A failed
        // removal ends the whole test, since later cases could no longer rely on that.
        for (const std::string& name : names) {
            ASSERT_EQ(unlink(name.c_str()), 0) << name;
        }
    }
}

} // namespace
