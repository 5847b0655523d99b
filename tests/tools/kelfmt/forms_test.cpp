// Each input form kelfmt reads (spool files of both modes, joined and copied TRACEBUF.TRC),
// told apart by their data alone; wrapped STDA copies read oldest first; several files merged
// by time; unused files and empty copies.
#include "tests/tools/kelfmt/fixtures.h"
#include "tests/tools/kelfmt/kelfmtrun.h"
#include "tests/support/files.h"
#include "tracefile/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The lines expected for the records of AllFour. Each fixture record lies its sequence number in
// milliseconds after 15:49:27, has thread 101 beside process 100, and codes 7/8.
const std::string ALPHA = "2026-12-22 15:49:27.000000 cpu 2 100/101 user 7/8 \"alpha\"";
const std::string BETA = "2026-12-22 15:49:27.001000 cpu 2 100/101 user 7/8 \"beta\"";
const std::string GENERATED = "2026-12-22 15:49:27.002000 cpu 2 100/101 generated #5 (32 bytes)";
const std::string GAMMA = "2026-12-22 15:49:27.003000 cpu 2 100/101 user 7/8 \"gamma\"";

// FirstTwo and LastTwo together hold the records of AllFour, so a form made of two chunks must
// print the same text as a form made of one. A change to one of the three lists needs the same
// change in the others and in the lines above.
std::vector<std::string> FirstTwo()
{
    return {UserRecord(0, "alpha"), UserRecord(1, "beta")};
}

std::vector<std::string> LastTwo()
{
    return {GeneratedRecord(2, 5, 32), UserRecord(3, "gamma")};
}

std::vector<std::string> AllFour()
{
    return {UserRecord(0, "alpha"), UserRecord(1, "beta"), GeneratedRecord(2, 5, 32),
            UserRecord(3, "gamma")};
}

// The file name is part of the case because some names deliberately do not fit the contents.
struct FormCase {
    const char* description;
    const char* fileName;
    std::string contents;
    int chunks; // sound chunks the summary counts
};

using KelfmtForms = KelfmtTest;

TEST_F(KelfmtForms, EveryFormShowsTheSameEventsInOrder)
{
    const std::string asyncFile = AsyncSpoolFile(PlainStda(AllFour()));
    const std::string syncFile = SyncSpoolFile({MakeBlock(FirstTwo()), MakeBlock(LastTwo())});
    const std::string joinedCopies = JoinedFile({PlainStda(FirstTwo()), PlainStda(LastTwo())});
    // The same bytes appear under several names, and TRACEBUF.TRC holds four different forms in
    // turn, each written over the one before. Since the expected text is equal for all, a form
    // chosen by name would show up as a wrong output or chunk count. An STDA copy or a trace block
    // counts as one chunk each.
    const std::vector<FormCase> cases = {
        {"asynchronous spool file", "TRACEBUF.003", asyncFile, 1},
        {"synchronous spool file", "TRACEBUF.001", syncFile, 2},
        {"joined from asynchronous spool files", "TRACEBUF.TRC", joinedCopies, 2},
        {"joined from synchronous spool files", "TRACEBUF.TRC",
         JoinedFile({MakeBlock(FirstTwo()), MakeBlock(LastTwo())}), 2},
        {"copied asynchronous TRACEBUF.000", "TRACEBUF.TRC", asyncFile, 1},
        {"copied synchronous TRACEBUF.000", "TRACEBUF.TRC", syncFile, 2},
        {"joined file under a spool file's name", "TRACEBUF.007", joinedCopies, 2},
        {"spool file under no usual name", "trace.bin", asyncFile, 1},
    };
    for (const FormCase& form : cases) {
        SCOPED_TRACE(form.description);
        WriteWholeFile(form.fileName, form.contents);
        ProgramResult run = Kelfmt({form.fileName});
        EXPECT_EQ(run.exitStatus, 0) << run.errors;
        EXPECT_EQ(run.output, ALPHA + "\n" + BETA + "\n" + GENERATED + "\n" + GAMMA + "\n");
        EXPECT_NE(run.errors.find("chunks: " + std::to_string(form.chunks) + " sound, 0 damaged"),
                  std::string::npos)
            << run.errors;
        // The second chunk starts with sequence 2, just after the 1 that ends the first, so the
        // border between chunks must not count as a loss.
        EXPECT_NE(run.errors.find("events shown: 4 of 4 read\nevents lost: 0 ("),
                  std::string::npos)
            << run.errors;
    }
}

TEST_F(KelfmtForms, WrappedCopyIsReadOldestFirst)
{
    // The newest records lie at the start of the area, those left from before the wrap
    // behind them, with what the wrap left of a dropped record in between.
    StdaContent wrapped{{UserRecord(12, "third"), UserRecord(13, "fourth")},
                        {UserRecord(10, "first"), UserRecord(11, "second")},
                        0,
                        0,
                        TEST_STDA_END,
                        50};
    // The copy's range starts at 10 and not at 0. With nothing overwritten, that start alone is no
    // loss, and neither is the 50-byte gap of filler between record 13 and record 10.
    WriteWholeFile("TRACEBUF.000", AsyncSpoolFile(MakeStda(wrapped)));
    ProgramResult run = Kelfmt({"TRACEBUF.000"});
    EXPECT_EQ(run.exitStatus, 0) << run.errors;
    // The order in the file is third, fourth, filler, first, second; the reader has to begin at
    // the oldest record and go on from the start of the area once it reaches the wrap's end.
    EXPECT_EQ(ShownTexts(run.output),
              (std::vector<std::string>{"first", "second", "third", "fourth"}));
    // A loss would be shown in the output by a line with " -- ".
    EXPECT_EQ(run.output.find(" -- "), std::string::npos) << "no loss: " << run.output;
}

TEST_F(KelfmtForms, SeveralFilesAreMergedByTimeThenSequence)
{
    // UserRecord ties the time to the sequence number, which could never give two events the same
    // time. This helper sets the two apart.
    auto at = [](uint64_t sequence, uint64_t milliseconds, const std::string& text) {
        return MakeRecord(RecordFields{RECORD_KIND_USER, 0, 1, 1, 100, 100, sequence,
                                       BASE_TIME + milliseconds * MILLISECOND},
                          text);
    };
    // Two files whose events interleave; at 7 ms both have one, and the lower sequence
    // number comes first although its file is named second.
    WriteWholeFile("TRACEBUF.000",
                   AsyncSpoolFile(PlainStda({at(0, 1, "a1"), at(2, 3, "a3"), at(4, 7, "a7")})));
    // Each file alone has gaps, with 0, 2, 4 in one and 1, 3, 5 in the other. Only together do
    // they run from 0 to 5, so losses must be judged over all files, not per file.
    WriteWholeFile("TRACEBUF.001",
                   SyncSpoolFile({MakeBlock({at(1, 2, "b2"), at(3, 5, "b5"), at(5, 7, "b7")})}));
    // The file with the later tie partner, b7 with sequence 5, is named first. An order by file
    // name or argument would put it before a7 with sequence 4 or break the interleaving.
    ProgramResult run = Kelfmt({"TRACEBUF.001", "TRACEBUF.000"});
    EXPECT_EQ(run.exitStatus, 0) << run.errors;
    EXPECT_EQ(ShownTexts(run.output),
              (std::vector<std::string>{"a1", "b2", "a3", "b5", "a7", "b7"}));
    EXPECT_EQ(run.output.find(" -- "), std::string::npos) << "no loss: " << run.output;
    EXPECT_NE(run.errors.find("files: 2 (0 unused"), std::string::npos) << run.errors;
}

TEST_F(KelfmtForms, UnusedFilesAndEmptyCopiesHoldNoEvents)
{
    // A spool file created but never written holds zeros; an empty copy holds no record.
    WriteWholeFile("TRACEBUF.000", AsyncSpoolFile(PlainStda({UserRecord(0, "only")})));
    // As large as a real spool file, so its zero length field is what marks it as unused and not a
    // short size.
    WriteWholeFile("TRACEBUF.001", std::string(64574, '\0'));
    // The copy is valid but has no records; its sequence number 1 follows record 0 of the first
    // file.
    WriteWholeFile("TRACEBUF.002",
                   AsyncSpoolFile(MakeStda(StdaContent{{}, {}, 0, 1, TEST_STDA_END, 0})));
    ProgramResult run = Kelfmt({"TRACEBUF.000", "TRACEBUF.001", "TRACEBUF.002"});
    EXPECT_EQ(run.exitStatus, 0) << run.errors;
    EXPECT_EQ(ShownTexts(run.output), (std::vector<std::string>{"only"}));
    EXPECT_EQ(Lines(run.errors).at(0), "kelfmt: TRACEBUF.001: unused (length 0): no events");
    // The empty copy still counts as a sound chunk beside the one with the record, while the
    // unused file adds no chunk.
    EXPECT_NE(run.errors.find("files: 3 (1 unused, 0 rejected)\nchunks: 2 sound"),
              std::string::npos)
        << run.errors;

    // An unused file as the only input is no error either: status 0, no output and a summary of
    // zeros.
    ProgramResult alone = Kelfmt({"TRACEBUF.001"});
    EXPECT_EQ(alone.exitStatus, 0);
    EXPECT_EQ(alone.output, "");
    EXPECT_NE(alone.errors.find("events shown: 0 of 0 read"), std::string::npos);
}

// The payload of a kernel event: time, pid, cpu, flags, then comm and name with their lengths,
// then the fields text.
std::string KernelPayload(uint64_t time, uint32_t pid, uint16_t cpu, uint16_t flags,
                          const std::string& comm, const std::string& name,
                          const std::string& fields)
{
    // The parts are appended one by one, so no struct padding can get into the layout. Both
    // lengths are 16 bits wide and the texts have no terminator. The fields text has no length of
    // its own and runs to the end of the payload.
    std::string payload;
    payload.append(reinterpret_cast<const char*>(&time), 8);
    payload.append(reinterpret_cast<const char*>(&pid), 4);
    payload.append(reinterpret_cast<const char*>(&cpu), 2);
    payload.append(reinterpret_cast<const char*>(&flags), 2);
    for (const std::string* text : {&comm, &name}) {
        uint16_t length = static_cast<uint16_t>(text->size());
        payload.append(reinterpret_cast<const char*>(&length), 2);
        payload += *text;
    }
    return payload + fields;
}

TEST_F(KelfmtForms, KernelEventsArePrintedInTheFtraceTextLayout)
{
    // Differs from the record's own time on purpose: the printed time must be the one in the
    // payload. The nanoseconds are cut to microseconds, so ...453943123 gives .453943, and the
    // second event, 1000 ns later, gives .453944.
    const uint64_t eventTime = 1797956515453943123ull;
    const std::string fields = "prev_comm=bash prev_pid=812 prev_prio=120 prev_state=S ==> "
                               "next_comm=swapper/3 next_pid=0 next_prio=120";
    WriteWholeFile(
        "TRACEBUF.000",
        AsyncSpoolFile(PlainStda({
            KindRecord(0, RECORD_KIND_KERNEL,
                       KernelPayload(eventTime, 812, 3, 0, "bash", "sched:sched_switch", fields)),
            KindRecord(1, RECORD_KIND_KERNEL,
                       KernelPayload(eventTime + 1000, 1, 12, 1, "a-process-name-longer",
                                     "irq:irq_handler_entry", "irq=5 name=x")),
        })));
    ProgramResult run = Kelfmt({"TRACEBUF.000"});
    EXPECT_EQ(run.exitStatus, 0) << run.errors;
    // The process name is right-aligned to 16 characters, so "bash" gets 12 spaces, while the
    // longer name of 21 is kept whole. CPU 3 and 12 come from the payload, not from the record
    // header, which says 2. The part of the event name before the colon is dropped, and flag 1
    // adds the note at the end.
    EXPECT_EQ(run.output, "            bash-812 [003] 1797956515.453943: sched_switch: " + fields +
                              "\n"
                              "a-process-name-longer-1 [012] 1797956515.453944: "
                              "irq_handler_entry: irq=5 name=x [cut short]\n");
}

TEST_F(KelfmtForms, PayloadsAreShownByKind)
{
    // The count is little-endian: 0xD2 + 0x04 * 256 = 210 + 1024 = 1234.
    std::string loss(8, '\0');
    loss[0] = static_cast<char>(0xD2); // 1234
    loss[1] = 0x04;
    std::string damaged(16, '\0');
    // The first text is given with its length of 26 bytes, which must be changed together with the
    // literal. Its pieces cover a tab, a quote, a backslash, a control byte, a valid UTF-8
    // character and a byte that is not UTF-8.
    WriteWholeFile("TRACEBUF.000",
                   AsyncSpoolFile(PlainStda({
                       UserRecord(0, std::string("tab\tquote\"back\\slash\x01 \xC3\xBC \xFF", 26)),
                       GeneratedRecord(1, 9, 4),
                       KindRecord(2, RECORD_KIND_GENERATED, damaged + "x"),
                       KindRecord(3, RECORD_KIND_LOSS, loss),
                       KindRecord(4, RECORD_KIND_LOSS, "abc"),
                       KindRecord(5, RECORD_KIND_KERNEL, "\x01\x02\xFE"),
                       KindRecord(6, 99, "a kind to skip"),
                       MakeRecord(RecordFields{RECORD_KIND_USER, 0xFFFF, 1, 2, 3, 4, 7,
                                               BASE_TIME + 7 * MILLISECOND},
                                  ""),
                   })));
    ProgramResult run = Kelfmt({"TRACEBUF.000"});
    EXPECT_EQ(run.exitStatus, 1) << "damaged payloads are bad input";
    const std::string prefix = "2026-12-22 15:49:27.00";
    // The UTF-8 character is printed as it is, while the stray 0xFF and the control byte become
    // hex escapes. The record of kind 99 leaves no line, so the times jump from 5 to 7 ms. CPU
    // 0xFFFF is shown as "?", and an empty user payload as an empty pair of quotes.
    EXPECT_EQ(run.output,
              prefix + "0000 cpu 2 100/101 user 7/8 \"tab\\tquote\\\"back\\\\slash\\x01 \xC3\xBC "
                       "\\xff\"\n" +
                  prefix + "1000 cpu 2 100/101 generated #9 (4 bytes)\n" + prefix +
                  "2000 cpu 2 100/101 generated (17 bytes) DAMAGED: the payload breaks the "
                  "generator's pattern\n" +
                  prefix + "3000 cpu 2 100/101 loss 7/8: the source lost 1234 events\n" + prefix +
                  "4000 cpu 2 100/101 loss 7/8 DAMAGED: a payload of 3 bytes is too short for "
                  "the count\n" +
                  prefix + "5000 cpu 2 100/101 kernel DAMAGED (3 bytes) 0102fe\n" + prefix +
                  "7000 cpu ? 3/4 user 1/2 \"\"\n");
    // Only the loss record with a whole count adds to this sum; the one of 3 bytes has no number
    // to add.
    EXPECT_NE(run.errors.find("events lost by their sources: 1234\n"), std::string::npos);
    EXPECT_NE(run.errors.find("records of unknown kinds skipped: 1\ndamaged payloads: 2\n"),
              std::string::npos)
        << run.errors;
}

} // namespace
