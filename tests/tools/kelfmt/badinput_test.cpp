// Bad input: one line naming the file and the offset, exit status 1, no crash; without
// --keep-going reading stops there, with it the next sound chunk (and file) is still shown.
#include "tracefile/stda.h"
#include "tests/tools/kelfmt/fixtures.h"
#include "tests/tools/kelfmt/kelfmtrun.h"
#include "tests/support/files.h"
#include "tracefile/record.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

using Texts = std::vector<std::string>;

// One record per chunk, so that the texts shown tell which chunks were read.
std::string Chunk(uint64_t sequence, const std::string& text)
{
    return PlainStda({UserRecord(sequence, text)});
}

// Joined files of three STDA copies of 2048 bytes lie at file offsets 26, 2074 and 4122, their
// payload ending at 6170; each copy's first record lies at its offset 69.
constexpr size_t FIRST_RECORD = STDA_START + 5;

// The outer copies stay sound, so a case can tell whether reading stopped at the second chunk or
// went on to the third.
std::string JoinedThree(const std::string& second)
{
    return JoinedFile({Chunk(0, "one"), second, Chunk(2, "three")});
}

// The byte behind the record header is the first of the text, so "two" becomes "Two". The copy is
// not restamped: its checksum no longer matches, and that is the fault to be reported.
std::string SecondWithTornText()
{
    std::string stda = Chunk(1, "two");
    stda[FIRST_RECORD + TRACE_RECORD_HEADER_SIZE] = 'T';
    return stda;
}

// Without RestampStda the changed size would show as a checksum mismatch, and the check of the
// record size would not be what the case sees. The size lies in the record's first two bytes, at
// file offset 2074 + 69 = 2143.
std::string SecondWithRecordSize(uint16_t size)
{
    std::string stda = Chunk(1, "two");
    PutWord16(stda, FIRST_RECORD, size);
    RestampStda(stda);
    return stda;
}

// The word at offset 10 is the offset of the copy's last byte: 0xFFF0 is 65520, which makes a
// chunk of 65521 bytes. In the joined file the word lies at 2074 + 10 = 2084, the offset the
// expected line names.
std::string SecondRunningPastTheFile()
{
    std::string stda = Chunk(1, "two");
    PutWord16(stda, 10, 0xFFF0);
    return stda;
}

// A block is a 64-byte header with its records right behind it; with a three-letter text it takes
// 64 + 39 = 103 bytes. The second block therefore begins at 26 + 103 = 129 and the third at 232,
// where --keep-going resumes.
std::string JoinedBlocksWithTornSecond()
{
    std::string second = MakeBlock({UserRecord(1, "two")});
    second[64 + TRACE_RECORD_HEADER_SIZE] = 'T';
    return JoinedFile({MakeBlock({UserRecord(0, "one")}), second,
                       MakeBlock({UserRecord(2, "three")})});
}

// The word at offset 16 of a block counts its records, here at file offset 129 + 16 = 145. It says
// 2 where one record lies, and RestampBlock makes the checksum match again so that the count is
// the only fault left.
std::string JoinedBlocksWithMiscountedSecond()
{
    std::string second = MakeBlock({UserRecord(1, "two")});
    PutWord32(second, 16, 2);
    RestampBlock(second);
    return JoinedFile({MakeBlock({UserRecord(0, "one")}), second,
                       MakeBlock({UserRecord(2, "three")})});
}

// The first word of a spool file is its payload length, not counting the 26-byte header. The file
// is taken by value, so the caller's own string stays sound for other cases.
std::string WithLength(std::string file, uint32_t length)
{
    PutWord32(file, 0, length);
    return file;
}

// One flipped bit in byte 15 makes the stamp disagree with the date and time. The payload is
// untouched, yet nothing of the file may be shown.
std::string WithForeignStamp(std::string file)
{
    file[15] = static_cast<char>(file[15] ^ 0x01);
    return file;
}

// The arguments with `option` in front.
std::vector<std::string> WithOption(const char* option, const std::vector<std::string>& names)
{
    std::vector<std::string> arguments = {option};
    arguments.insert(arguments.end(), names.begin(), names.end());
    return arguments;
}

// The line is kept without its line end, because --keep-going appends its tail to the same line.
// An empty tail means that the line is the same with and without the option.
struct BadInputCase {
    const char* description;
    std::vector<std::pair<std::string, std::string>> files; // name, contents; read in order
    std::string line;          // the one line on standard error
    Texts shownWithout;        // user texts shown without --keep-going
    std::string keepGoingTail; // what --keep-going adds to the line
    Texts shownWith;           // user texts shown with --keep-going
};

using KelfmtBadInput = KelfmtTest;

TEST_F(KelfmtBadInput, EachFaultIsOneLineWithFileAndOffset)
{
    const std::string sound = JoinedThree(Chunk(1, "two"));
    // The cases with two files put the fault in the first; the "four" of the second must then show
    // with --keep-going and stay away without it.
    const std::string async = AsyncSpoolFile(Chunk(0, "one"));
    const std::string second = AsyncSpoolFile(Chunk(3, "four"));
    // A length of 2000 ends the payload at 26 + 2000 = 2026, before the copy's own end at 2074; a
    // length of 2048 + 30 leaves 30 bytes behind the copy. The 200 bytes of 0x33 give no chunk
    // size to skip by, so reading can only resume where the next chunk is found, at 2074 + 200 =
    // 2274.
    const std::vector<BadInputCase> cases = {
        {"file cut short inside a chunk",
         {{"TRACEBUF.TRC", sound.substr(0, 5000)}},
         "kelfmt: TRACEBUF.TRC: offset 5000: truncated: the file ends here, but its header "
         "counts 6170 payload bytes behind the header (up to offset 6196)",
         {},
         "",
         {"one", "two"}},
        {"file shorter than the header",
         {{"TRACEBUF.000", async.substr(0, 10)}, {"TRACEBUF.001", second}},
         "kelfmt: TRACEBUF.000: offset 0: truncated: 10 bytes are too few for the 26-byte "
         "spool file header",
         {},
         "",
         {"four"}},
        {"foreign stamp",
         {{"TRACEBUF.000", WithForeignStamp(async)}, {"TRACEBUF.001", second}},
         "kelfmt: TRACEBUF.000: offset 15: not a spool file: the stamp does not match the "
         "header's date and time",
         {},
         "",
         {"four"}},
        {"chunk running past the file",
         {{"TRACEBUF.TRC", JoinedThree(SecondRunningPastTheFile())}},
         "kelfmt: TRACEBUF.TRC: offset 2084: a chunk of 65521 bytes runs past the end of the "
         "payload at offset 6170",
         {"one"},
         "; going on at offset 4122",
         {"one", "three"}},
        {"STDA copy checksum",
         {{"TRACEBUF.TRC", JoinedThree(SecondWithTornText())}},
         "kelfmt: TRACEBUF.TRC: offset 2098: STDA copy checksum mismatch: torn or damaged; its "
         "records are skipped",
         {"one"},
         "; going on at offset 4122",
         {"one", "three"}},
        {"trace block checksum",
         {{"TRACEBUF.TRC", JoinedBlocksWithTornSecond()}},
         "kelfmt: TRACEBUF.TRC: offset 149: trace block checksum mismatch: torn or damaged; "
         "its records are skipped",
         {"one"},
         "; going on at offset 232",
         {"one", "three"}},
        {"trace block's record count",
         {{"TRACEBUF.TRC", JoinedBlocksWithMiscountedSecond()}},
         "kelfmt: TRACEBUF.TRC: offset 145: garbage records: the header counts 2 records, the "
         "block holds 1",
         {"one"},
         "; going on at offset 232",
         {"one", "three"}},
        {"record too small",
         {{"TRACEBUF.TRC", JoinedThree(SecondWithRecordSize(20))}},
         "kelfmt: TRACEBUF.TRC: offset 2143: garbage records: a record of 20 bytes (36 ... 8192 "
         "are possible)",
         {"one"},
         "; going on at offset 4122",
         {"one", "three"}},
        {"record running past its part",
         {{"TRACEBUF.TRC", JoinedThree(SecondWithRecordSize(500))}},
         "kelfmt: TRACEBUF.TRC: offset 2143: garbage records: a record of 500 bytes runs past "
         "the end of the records (39 bytes left)",
         {"one"},
         "; going on at offset 4122",
         {"one", "three"}},
        {"no chunk where one should begin",
         {{"TRACEBUF.TRC",
           JoinedFile({Chunk(0, "one"), std::string(200, '\x33'), Chunk(2, "three")})}},
         "kelfmt: TRACEBUF.TRC: offset 2074: neither an STDA copy nor a trace block begins here "
         "(magic 0x33333333)",
         {"one"},
         "; going on at offset 2274",
         {"one", "three"}},
        {"length counting more than the copy",
         {{"TRACEBUF.000", WithLength(async, 2048 + 30)}},
         "kelfmt: TRACEBUF.000: offset 2074: 30 bytes left at the end of the payload are too "
         "few for a chunk (the header's length does not match the chunks)",
         {"one"},
         "; no sound chunk follows",
         {"one"}},
        {"length counting less than the copy",
         {{"TRACEBUF.000", WithLength(async, 2000)}},
         "kelfmt: TRACEBUF.000: offset 36: a chunk of 2048 bytes runs past the end of the "
         "payload at offset 2026",
         {},
         "; no sound chunk follows",
         {}},
    };
    // Each case runs three times over the same files: plain, with --keep-going and with --json.
    for (const BadInputCase& bad : cases) {
        SCOPED_TRACE(bad.description);
        std::vector<std::string> names;
        for (const auto& file : bad.files) {
            WriteWholeFile(file.first, file.second);
            names.push_back(file.first);
        }
        ProgramResult stopped = Kelfmt(names);
        EXPECT_EQ(stopped.exitStatus, 1);
        EXPECT_EQ(stopped.errors, bad.line + "\n") << "one line, no summary";
        EXPECT_EQ(ShownTexts(stopped.output), bad.shownWithout) << stopped.output;

        names = WithOption("--keep-going", names);
        ProgramResult going = Kelfmt(names);
        EXPECT_EQ(going.exitStatus, 1);
        std::vector<std::string> lines = Lines(going.errors);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], bad.line + bad.keepGoingTail);
        // at throws when there is no second line, which fails the test, where an index would read
        // past the end.
        EXPECT_EQ(lines.at(1), "summary:") << going.errors;
        EXPECT_EQ(ShownTexts(going.output), bad.shownWith) << going.output;

        // names[0] holds --keep-going by now, so this swaps the option and keeps the files. The
        // JSON run thus goes without --keep-going, and its output must be closed although a fault
        // was met.
        names[0] = "--json";
        ProgramResult json = Kelfmt(names);
        EXPECT_EQ(json.exitStatus, 1);
        EXPECT_EQ(json.output.substr(json.output.size() - 2), "}\n") << "JSON closed";
        // File names recur from case to case; removing them leaves nothing for the next one to
        // pick up.
        for (const auto& file : bad.files) {
            ASSERT_EQ(remove(file.first.c_str()), 0);
        }
    }
}

// The loss is seen from the sound chunks: sequence 2 follows 0, so one record is missing. It is
// reported at the third copy's offset 4122, where the gap shows, and counted under sequence gaps,
// while the damaged copy is counted among the chunks.
TEST_F(KelfmtBadInput, SkippedChunkShowsAsLostRecords)
{
    WriteWholeFile("TRACEBUF.TRC", JoinedThree(SecondWithTornText()));
    ProgramResult run = Kelfmt({"--keep-going", "TRACEBUF.TRC"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.output.find("2026-12-22 15:49:27.002000 -- 1 record lost: sequence number 1 is "
                              "missing (TRACEBUF.TRC, offset 4122)\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.errors.find("chunks: 2 sound, 1 damaged and skipped\n"), std::string::npos);
    EXPECT_NE(run.errors.find("events lost: 1 (0 overwritten, 0 before lost blocks, 1 in "
                              "sequence gaps)"),
              std::string::npos)
        << run.errors;
}

TEST_F(KelfmtBadInput, FilesThatCannotBeReadAreReported)
{
    // TRACEBUF.000 is never created and TRACEBUF.001 is a directory, so the first fails to open
    // and the second is refused for its file type.
    ASSERT_EQ(mkdir("TRACEBUF.001", 0755), 0);
    ProgramResult missing = Kelfmt({"TRACEBUF.000"});
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_EQ(missing.errors, "kelfmt: TRACEBUF.000: cannot open: No such file or directory\n");
    ProgramResult notFile = Kelfmt({"TRACEBUF.001"});
    EXPECT_EQ(notFile.exitStatus, 1);
    EXPECT_EQ(notFile.errors, "kelfmt: TRACEBUF.001: not a regular file\n");
}

// A FIFO that no one writes would block a plain open for ever: it is refused at once, and with
// --keep-going the other files are still shown.
TEST_F(KelfmtBadInput, AFifoIsRefusedWithoutWaiting)
{
    ASSERT_EQ(mkfifo("TRACEBUF.002", 0600), 0);
    WriteWholeFile("TRACEBUF.003", AsyncSpoolFile(Chunk(0, "one")));
    // Without --keep-going the refused FIFO ends the run, so the sound file named after it must
    // not show.
    ProgramResult fifo = Kelfmt({"TRACEBUF.002", "TRACEBUF.003"});
    EXPECT_EQ(fifo.exitStatus, 1);
    EXPECT_EQ(fifo.errors, "kelfmt: TRACEBUF.002: not a regular file\n");
    EXPECT_EQ(fifo.output, "");
    ProgramResult going = Kelfmt({"--keep-going", "TRACEBUF.002", "TRACEBUF.003"});
    EXPECT_EQ(going.exitStatus, 1);
    EXPECT_EQ(Lines(going.errors).at(0), "kelfmt: TRACEBUF.002: not a regular file");
    EXPECT_EQ(ShownTexts(going.output), Texts{"one"});
}

} // namespace
