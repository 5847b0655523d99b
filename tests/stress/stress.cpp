/*
 * Runs the trace generator and the spooler as child processes for the stress tests, then judges
 * what the spooler left on disk. The start functions return once the expected start-up output has
 * been read, so a random delay begins with a program that is already running. The checks come
 * after the spooler has ended: each spool file is classified on its own, then the combined file is
 * compared with the spool files it was made from. File names are relative, so these functions work
 * on the current directory. A fatal assertion leaves just the function it stands in, so callers
 * have to test for it before going on.
 */
#include "tests/stress/stress.h"

#include "kerneltrace/kerneltrace.h"
#include "tracefile/stda.h"
#include "tracefile/traceblock.h"
#include "tests/support/files.h"
#include "tests/support/spoolingrun.h"
#include "tests/support/stdarecords.h"
#include "tracefacility/facility.h"
#include "tracefile/checksum.h"
#include "tracefile/spoolheader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

namespace {

// The pointer borrows the string's storage and is good only while that string lives unchanged.
const UCHAR* Bytes(const std::string& file)
{
    return reinterpret_cast<const UCHAR*>(file.data());
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// An empty string counts as all zero too.
bool AllZero(const std::string& bytes)
{
    return bytes.find_first_not_of('\0') == std::string::npos;
}

// True when the blocks behind a synchronous spool file's header lie back to back, each whole
// and carrying its own checksum, up to exactly 26 + length.
bool AreBlocksSound(const std::string& file, size_t end, std::string* why)
{
    for (size_t at = SPOOL_HEADER_SIZE; at < end;) {
        TraceBlockHeader block;
        if (end - at < sizeof block) {
            *why = "a block header cut at " + std::to_string(at);
            return false;
        }
        // Copied out rather than cast in place, because a block may start at an offset that is not
        // aligned for the header type.
        memcpy(&block, file.data() + at, sizeof block);
        uint32_t magic = block.magic;
        // lastOffset is the offset of the block's last byte, so a block with lastOffset 4095 is
        // 4096 bytes long.
        size_t length = static_cast<size_t>(block.lastOffset) + 1;
        // The lower bound on length also guarantees that the loop advances, and the upper bound
        // keeps at from passing end, so end - at cannot wrap around.
        if (magic != TRACE_BLOCK_MAGIC || length < sizeof block || length > end - at) {
            *why = "a block that does not fit at " + std::to_string(at);
            return false;
        }
        if (!IsTraceBlockChecksumValid(file.data() + at, end - at)) {
            *why = "a block whose checksum fails at " + std::to_string(at);
            return false;
        }
        at += length;
    }
    return true;
}

} // namespace

// Takes the seed from KEL_STRESS_SEED if set, otherwise makes a fresh one with random bits in the
// upper half and the clock mixed into the lower half. Base 0 lets the variable be decimal or 0x
// hexadecimal; text that is no number gives seed 0. The seed is printed before the test uses it,
// so it is known even if the run dies.
uint64_t StressSeed(const char* testName)
{
    const char* given = getenv("KEL_STRESS_SEED");
    uint64_t seed = given != nullptr ? strtoull(given, nullptr, 0)
                                     : static_cast<uint64_t>(std::random_device{}()) << 32 ^
                                           static_cast<uint64_t>(time(nullptr));
    std::cout << testName << ": seed " << seed << " (replay with KEL_STRESS_SEED=" << seed
              << ")" << std::endl;
    testing::Test::RecordProperty("seed", std::to_string(seed));
    return seed;
}

void WaitRandomMoment(std::mt19937_64& random, int maxMicroseconds)
{
    std::uniform_int_distribution<int> delay(0, maxMicroseconds);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
}

// The generator is given 110 seconds, so it ends by itself if a failing test never reaches
// StopGenerator.
void StartGenerator(StartedProgram& generator, int rate)
{
    StartProgram(generator, StagedProgram("keltrace"),
                 {"generate", "--rate", std::to_string(rate), "--size", "64", "--seconds", "110"});
    std::string line = ReadLine(generator);
    ASSERT_TRUE(StartsWith(line, "keltrace: generating")) << line;
}

void StopGenerator(StartedProgram& generator)
{
    // kill() with pid 0 or a negative pid would signal a whole group of processes, the test itself
    // possibly among them.
    ASSERT_GT(generator.pid, 0);
    ASSERT_EQ(kill(generator.pid, SIGINT), 0);
    std::string rest;
    EXPECT_EQ(FinishProgram(generator, &rest), 0) << rest;
    EXPECT_TRUE(StartsWith(rest, "keltrace: wrote ")) << rest;
}

// Starts the spooler and reads its output up to the last start-up line of the mode, failing on any
// line it does not know. Lines read here are gone from the rest that FinishProgram later returns,
// so callers count only what was printed afterwards.
void StartSpooler(StartedProgram& spooler, StressMode mode,
                  const std::vector<std::string>& arguments)
{
    uint64_t deliveredBefore = 0;
    // The count has to be read before the spooler starts; read later, it could already include
    // blocks delivered to the new reader.
    if (mode == SYNCHRONOUS) {
        FacilityAttachment attachment = {};
        FacilityStatus status = {};
        ASSERT_EQ(ReadTraceBufferStatus(attachment, status), FACILITY_OK);
        deliveredBefore = status.blocksDelivered;
        DetachTraceBuffer(attachment);
    }
    StartProgram(spooler, StagedProgram("kelvard"), arguments);
    const std::string last = mode == ASYNCHRONOUS ? "Sleep time: " : "Local trace buffer segment: ";
    // Blank lines are accepted below, so the limit is what ends the loop if the awaited line never
    // comes.
    for (int lines = 0;; lines++) {
        ASSERT_LT(lines, 20) << "no start-up line " << last;
        std::string line = ReadLine(spooler);
        if (StartsWith(line, last)) {
            break;
        }
        ASSERT_TRUE(StartsWith(line, "TRACE Spooler") || line.empty() ||
                    line.find("specified") != std::string::npos ||
                    StartsWith(line, "Press CTRL+C") || StartsWith(line, "Synchronous polling") ||
                    StartsWith(line, "Maximum file size") ||
                    StartsWith(line, "File Buffer segment") ||
                    StartsWith(line, "Local trace buffer segment"))
            << "unexpected start-up line: " << line;
    }
    if (mode == SYNCHRONOUS) {
        AwaitSynchronousReader(spooler.pid, deliveredBefore);
    }
}

// Classifies one spool file, testing from the outside in: existence, size, length field, header
// stamp, then payload. Each step relies on the one before, as the length can be read only when a
// whole header is there. FILE_BAD means a wrong size, stamp or asynchronous length; FILE_TORN
// means contents that are incomplete or unsound.
SpoolFileState CheckSpoolFile(StressMode mode, const std::string& path, std::string* why)
{
    if (FileSize(path) < 0) {
        *why = "missing";
        return FILE_MISSING;
    }
    std::string file = ReadWholeFile(path);
    if (file.size() < SPOOL_HEADER_SIZE) {
        *why = "shorter than a header: " + std::to_string(file.size());
        return FILE_BAD;
    }
    if (mode == ASYNCHRONOUS && file.size() != LOCAL_TRACE_BUFFER_SIZE) {
        *why = "size " + std::to_string(file.size());
        return FILE_BAD;
    }
    ULONG length = SpoolFileLength(Bytes(file));
    if (length == 0) {
        // Never written: as opened, zeros; or (synchronously) a pass that gathered nothing.
        return mode == SYNCHRONOUS || AllZero(file) ? FILE_UNUSED : FILE_TORN;
    }
    if (!IsSpoolFileHeaderValid(Bytes(file))) {
        *why = "header stamp fails";
        return FILE_BAD;
    }
    if (mode == ASYNCHRONOUS) {
        if (length != FACILITY_DEFAULT_STDA_SIZE) {
            *why = "payload length " + std::to_string(length);
            return FILE_BAD;
        }
        if (!DecodeStda(Bytes(file) + SPOOL_HEADER_SIZE, length).sound) {
            *why = "the STDA copy is not sound";
            return FILE_TORN;
        }
        return FILE_USED;
    }
    // A synchronous file may be longer than its payload, and bytes past the end are not examined.
    // With a 26-byte header, length 4096 needs at least 4122 bytes.
    if (SPOOL_HEADER_SIZE + static_cast<size_t>(length) > file.size()) {
        *why = "payload cut: length " + std::to_string(length) + ", size " +
               std::to_string(file.size());
        return FILE_TORN;
    }
    return AreBlocksSound(file, SPOOL_HEADER_SIZE + length, why) ? FILE_USED : FILE_TORN;
}

// Counts the files by state and reports torn, bad or missing ones as non-fatal failures, so one
// damaged file does not hide the next.
SpoolFilesSeen ExpectSpoolFilesComplete(StressMode mode, int fileCount)
{
    SpoolFilesSeen seen;
    for (int n = 0; n < fileCount; n++) {
        std::string why;
        switch (CheckSpoolFile(mode, SpoolName(n), &why)) {
        case FILE_USED:
            seen.used++;
            break;
        case FILE_UNUSED:
            seen.unused++;
            break;
        case FILE_TORN:
            seen.torn++;
            ADD_FAILURE() << SpoolName(n) << " torn: " << why;
            break;
        default:
            seen.bad++;
            ADD_FAILURE() << SpoolName(n) << ": " << why;
            break;
        }
    }
    return seen;
}

std::string ExpectCombineSucceeds()
{
    ProgramResult combine = RunProgram(StagedProgram("kelvard"), {"/C"});
    EXPECT_EQ(combine.exitStatus, 0) << combine.output;
    bool lone = combine.output.find("Only TRACEBUF.000 to combine.") != std::string::npos;
    bool joined = combine.output.find("Combined trace file TRACEBUF.TRC created.\n") !=
                  std::string::npos;
    EXPECT_TRUE(lone || joined) << combine.output;
    ProgramResult format = RunProgram(StagedProgram("kelfmt"), {"TRACEBUF.TRC"});
    EXPECT_EQ(format.exitStatus, 0) << format.errors;
    return combine.output;
}

// Rebuilds what combining should have produced and compares it with TRACEBUF.TRC. All fileCount
// files must exist with at least a header, even those never used.
bool CombinedFileMatchesSpoolFiles(int fileCount, std::string* why)
{
    std::vector<std::string> files;
    int highest = fileCount - 1;
    for (int n = 0; n < fileCount; n++) {
        files.push_back(ReadWholeFile(SpoolName(n)));
        if (files[n].size() < SPOOL_HEADER_SIZE) {
            *why = SpoolName(n) + " has no header";
            return false;
        }
    }
    // The combine takes the files below the lowest unused one.
    for (int n = fileCount - 1; n >= 0; n--) {
        // Going downwards, the last assignment comes from the lowest unused file. With files 0 and
        // 2 used and 1 unused, highest ends as 0; with file 0 unused it ends as -1.
        if (SpoolFileLength(Bytes(files[n])) == 0) {
            highest = n - 1;
        }
    }
    std::string combined = ReadWholeFile("TRACEBUF.TRC");
    // A lone file must be copied byte for byte, its length field included; with no used file at
    // all the answer is false.
    if (highest <= 0) {
        *why = "not a copy of the lone TRACEBUF.000";
        return highest == 0 && combined == files[0];
    }
    // In a joined file the length field counts the header too, whereas in a spool file it counts
    // the payload alone.
    if (combined.size() < SPOOL_HEADER_SIZE ||
        SpoolFileLength(Bytes(combined)) != combined.size()) {
        *why = "its length field is not its size";
        return false;
    }
    // Some rotation of files 0 ... highest, ending with the newest, whose header it carries.
    for (int oldest = 0; oldest <= highest; oldest++) {
        std::string payloads;
        int newest = oldest;
        for (int k = 0; k <= highest; k++) {
            // With highest 2 and oldest 1 the order is 1, 2, 0, which leaves newest at 0.
            newest = (oldest + k) % (highest + 1);
            const std::string& file = files[newest];
            payloads += file.substr(SPOOL_HEADER_SIZE, SpoolFileLength(Bytes(file)));
        }
        // Comparing through to the end of the combined file also rules out trailing bytes. The
        // first four header bytes are left out; the remainder must equal the newest file's header.
        if (combined.compare(SPOOL_HEADER_SIZE, std::string::npos, payloads) == 0 &&
            combined.compare(4, SPOOL_HEADER_SIZE - 4, files[newest], 4, SPOOL_HEADER_SIZE - 4) ==
                0) {
            return true;
        }
    }
    *why = "its payloads are no rotation of the spool files'";
    return false;
}

// Counts the lines that begin with prefix; a match further along a line does not count. A last
// line without a newline is included: "ab\nab" with prefix "ab" gives 2.
int CountLines(const std::string& text, const std::string& prefix)
{
    int count = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (text.compare(at, prefix.size(), prefix) == 0) {
            count++;
        }
        at = end + 1;
    }
    return count;
}
