// The decoder in-process on crafted corrupt inputs and on the corpus of small trace files:
// every damage is found (exit status 1), nothing crashes, and the JSON stays valid.
#include "tests/tools/kelfmt/fixtures.h"
#include "tools/kelfmt/kelfmt.h"
#include "tools/kelfmt/outputsink.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <string>
#include <vector>

namespace {

struct Replay {
    int exitStatus;
    std::string output;
    std::string errors;
};

// Runs the decoder once in this process. Each sink gets descriptor -1 and a string, so both
// streams end up in the returned Replay and can be searched there.
Replay Format(const std::string& image, bool json, bool keepGoing)
{
    // The members are set by position: json is the second and keepGoing the third of
    // KelfmtOptions, so a change in their order must be followed here.
    KelfmtOptions options{false, json, keepGoing, true, {}, {}, false, 0, false, 0, {}};
    Replay replay{0, std::string(), std::string()};
    OutputSink out;
    OutputSink err;
    InitOutputSink(out, -1, &replay.output, "standard output");
    InitOutputSink(err, -1, &replay.errors, "standard error");
    // The input points into the caller's image, which therefore has to outlive the run. Its name,
    // "image", is what the error lines are searched for below.
    InputImage input{"image", reinterpret_cast<const uint8_t*>(image.data()), image.size()};
    replay.exitStatus = RunKelfmtOnImages(options, &input, 1, out, err);
    return replay;
}

void ExpectValidJson(const Replay& replay)
{
    EXPECT_TRUE(nlohmann::json::accept(replay.output)) << "not one valid JSON text:\n"
                                                       << replay.output;
}

// A small joined file: an STDA copy with a wrap, then two trace blocks.
std::string SoundJoinedFile()
{
    // Record 2 stands in the first list and the older 0 and 1 in the second. The numbers run on
    // through 3 and 4, then jump to 7; the 2 passed with that last block equals the numbers
    // skipped, 5 and 6.
    StdaContent wrapped{{UserRecord(2, "newer")}, {UserRecord(0, "old"), UserRecord(1, "older")},
                        0, 0, 300, 20};
    return JoinedFile({MakeStda(wrapped),
                       MakeBlock({GeneratedRecord(3, 0, 12), UserRecord(4, "blocked")}),
                       MakeBlock({UserRecord(7, "late")}, true, 2)});
}

TEST(KelfmtReplay, SoundInputIsSound)
{
    Replay text = Format(SoundJoinedFile(), false, false);
    EXPECT_EQ(text.exitStatus, 0) << text.errors;
    // The record "late" lies in the last block, so finding it shows that the run got to the end of
    // the file.
    EXPECT_NE(text.output.find("\"late\""), std::string::npos) << text.output;
    Replay json = Format(SoundJoinedFile(), true, false);
    EXPECT_EQ(json.exitStatus, 0);
    ExpectValidJson(json);
}

TEST(KelfmtReplay, EveryChangedByteIsFound)
{
    // The stamp covers the date and time, the length must match the chunks, and each chunk's
    // checksum covers all of its bytes: no single byte can change unnoticed.
    const std::string sound = SoundJoinedFile();
    for (size_t at = 0; at < sound.size(); at++) {
        std::string damaged = sound;
        // XOR with a value other than zero changes every byte, whatever it held: 0x00 becomes
        // 0x5A, and 0x5A becomes 0x00.
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
        Replay stopped = Format(damaged, false, false);
        EXPECT_EQ(stopped.exitStatus, 1) << "byte " << at;
        EXPECT_NE(stopped.errors.find("kelfmt: image: offset "), std::string::npos)
            << "byte " << at << ": " << stopped.errors;
        // Going on after the damage must neither lose the exit status nor leave the JSON frame
        // open.
        Replay going = Format(damaged, true, true);
        EXPECT_EQ(going.exitStatus, 1) << "byte " << at;
        ExpectValidJson(going);
    }
}

TEST(KelfmtReplay, EveryTruncationIsFound)
{
    const std::string sound = SoundJoinedFile();
    // Size 0, the empty file, counts as truncated too, and so do cuts that fall exactly between
    // two chunks, where all that is left is whole.
    for (size_t size = 0; size < sound.size(); size++) {
        Replay going = Format(sound.substr(0, size), false, true);
        EXPECT_EQ(going.exitStatus, 1) << "size " << size;
        EXPECT_NE(going.errors.find("truncated"), std::string::npos)
            << "size " << size << ": " << going.errors;
    }
}

TEST(KelfmtReplay, GarbageRecordsUnderAValidChecksumNeverCrash)
{
    // Records changed at random and the copy's checksum made to fit: the record chain
    // itself must be checked.
    const std::string stda = PlainStda({UserRecord(0, "first record"), UserRecord(1, "second"),
                                        GeneratedRecord(2, 5, 40), UserRecord(3, "last")});
    // A fixed seed makes the same 400 variants in every run, so the variant number in a failure is
    // enough to repeat it. The arithmetic wraps at 32 bits.
    uint32_t state = 12345;
    int damagedFound = 0;
    for (int variant = 0; variant < 400; variant++) {
        std::string changed = stda;
        for (int change = 0; change < 1 + variant % 4; change++) {
            state = state * 1103515245 + 12345;
            // One to four bytes change, each between 5 and 204 bytes behind STDA_START. The shift
            // drops the generator's low bits, which repeat after short periods.
            size_t at = STDA_START + 5 + (state >> 8) % 200;
            state = state * 1103515245 + 12345;
            changed[at] = static_cast<char>(state >> 16);
        }
        // Without a fitting checksum the copy would be refused for that alone, and the record
        // chain would not be put to the test.
        RestampStda(changed);
        std::string file = JoinedFile({changed, PlainStda({UserRecord(4, "after")})});
        Replay going = Format(file, false, true);
        // Both results are right: a changed byte may fall in a record's text, or get the value it
        // had, and leave the chain whole.
        EXPECT_TRUE(going.exitStatus == 0 || going.exitStatus == 1) << variant;
        // The status is 1 for a damaged file and 0 for a sound one, so the sum counts the damaged
        // ones.
        damagedFound += going.exitStatus;
        Replay json = Format(file, true, true);
        ExpectValidJson(json);
    }
    EXPECT_GT(damagedFound, 100) << "the chain checks find broken records";
}

TEST(KelfmtReplay, CorpusFilesDecodeAsTheirNamesSay)
{
    // good-*: sound; bad-*: damaged; unused-*: no events.
    DIR* directory = opendir(KELFMT_CORPUS_DIR);
    ASSERT_NE(directory, nullptr) << KELFMT_CORPUS_DIR;
    int files = 0;
    while (struct dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name[0] == '.' || name == "README.md") {
            continue;
        }
        SCOPED_TRACE(name);
        FILE* input = fopen((std::string(KELFMT_CORPUS_DIR) + "/" + name).c_str(), "rb");
        ASSERT_NE(input, nullptr);
        std::string image;
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, input)) > 0) {
            image.append(buffer, got);
        }
        ASSERT_EQ(fclose(input), 0);
        // Only a name that begins with "bad-" expects status 1; the text further on in a name does
        // not count.
        int expected = name.rfind("bad-", 0) == 0 ? 1 : 0;
        EXPECT_EQ(Format(image, false, false).exitStatus, expected);
        Replay json = Format(image, true, true);
        EXPECT_EQ(json.exitStatus, expected);
        ExpectValidJson(json);
        files++;
    }
    ASSERT_EQ(closedir(directory), 0);
    // An empty or wrong directory would otherwise pass without one file decoded.
    EXPECT_GE(files, 5);
}

} // namespace
