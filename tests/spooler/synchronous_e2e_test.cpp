// The installed kelvard in synchronous mode against the real facility: every record that
// keltrace generate wrote is in a delivered block on disk, reported lost, or still in the
// trace area; a stop on a quiet system ends the run at once.
#include "tests/support/files.h"
#include "tests/support/runprogram.h"
#include "tests/support/spoolingrun.h"
#include "tests/support/startprogram.h"
#include "tests/support/stdarecords.h"
#include "tests/support/tempdir.h"
#include "tracefacility/facility.h"
#include "tracefile/checksum.h"
#include "tracefile/record.h"
#include "tracefile/spoolheader.h"
#include "tracefile/traceblock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace {

using SynchronousRun = SpoolingRunTest;

// What the delivered blocks of the spool files hold.
struct SpooledBlocks {
    std::set<uint64_t> sequences;
    uint64_t lost = 0;
    bool sound = true;
};

// Walks the blocks that lie back to back behind a synchronous spool file's header.
void AddBlocksOfFile(const std::string& file, SpooledBlocks& spooled)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(file.data());
    size_t end = 26 + SpoolFileLength(bytes);
    ASSERT_LE(end, file.size());
    for (size_t at = 26; at < end;) {
        TraceBlockHeader block;
        ASSERT_GE(end - at, sizeof block);
        memcpy(&block, bytes + at, sizeof block);
        size_t length = static_cast<size_t>(block.lastOffset) + 1;
        ASSERT_LE(length, end - at);
        ASSERT_GE(length, static_cast<size_t>(block.headerSize));
        std::vector<uint8_t> copy(bytes + at, bytes + at + length);
        memset(copy.data() + offsetof(TraceBlockHeader, checksum), 0, 4);
        spooled.sound = spooled.sound && Crc32c(0, copy.data(), copy.size()) == block.checksum;
        spooled.lost += block.recordsLost;
        for (size_t record = block.headerSize; record < length;) {
            TraceRecordHeader header;
            ASSERT_GE(length - record, sizeof header);
            memcpy(&header, bytes + at + record, sizeof header);
            ASSERT_GE(header.size, sizeof header);
            uint64_t sequence = header.sequence;
            EXPECT_TRUE(spooled.sequences.insert(sequence).second) << sequence << " twice";
            record += header.size;
        }
        at += length;
    }
}

// Records still in the trace area (written before the spooler's registration took effect).
DecodedStda LeftInTheArea()
{
    FacilityAttachment attachment = {};
    std::vector<uint8_t> copy(STDA_MAX_SIZE);
    EXPECT_EQ(AttachTraceBuffer(attachment), FACILITY_OK);
    EXPECT_EQ(CopyTraceArea(attachment, copy.data(), copy.size()), FACILITY_OK);
    DetachTraceBuffer(attachment);
    return DecodeStda(copy.data(), copy.size());
}

TEST_F(SynchronousRun, EveryGeneratedRecordIsSpooledLostOrLeftInTheArea)
{
    const int files = 8;
    const int count = 10000;
    for (int rate : {0, 20000}) {
        ScopedTempCwd runDirectory;
        StartedProgram spooler;
        StartProgram(spooler, StagedProgram("kelvard"),
                     {"/B256", "/F" + std::to_string(files), "/Q"});
        for (int line = 0; line < 6; line++) {
            ReadLine(spooler); // banner and start-up lines, up to the local trace buffer
        }
        ProgramResult generate = Keltrace({"generate", "--rate", std::to_string(rate), "--size",
                                           "64", "--count", std::to_string(count)});
        ASSERT_EQ(generate.exitStatus, 0) << generate.errors;
        StopWithKelhalt();
        std::string rest;
        ASSERT_EQ(FinishProgram(spooler, &rest), 0) << rest;

        SpooledBlocks spooled;
        int written = 0;
        for (int n = 0; n < files; n++) {
            std::string file = ReadWholeFile(SpoolName(n));
            const uint8_t* header = reinterpret_cast<const uint8_t*>(file.data());
            if (SpoolFileLength(header) == 0) {
                continue;
            }
            written++;
            EXPECT_TRUE(IsSpoolFileHeaderValid(header)) << SpoolName(n);
            AddBlocksOfFile(file, spooled);
        }
        ASSERT_LT(written, files) << "the ring wrapped; spooled files were rewritten";
        EXPECT_TRUE(spooled.sound) << "a block's checksum does not hold";
        // The generator started once the spooler was up: its records went into blocks.
        EXPECT_GT(spooled.sequences.size() + spooled.lost, static_cast<size_t>(count) / 2);
        DecodedStda area = LeftInTheArea();
        for (uint64_t sequence : area.sequences) {
            EXPECT_TRUE(spooled.sequences.insert(sequence).second) << sequence << " twice";
        }
        EXPECT_EQ(spooled.sequences.size() + spooled.lost + area.overwritten,
                  static_cast<size_t>(count))
            << "rate " << rate;
        if (rate != 0) {
            EXPECT_EQ(spooled.lost, 0u) << "loss at a rate the disk sustains";
        }
        Keltrace({"off"});
        ASSERT_EQ(Keltrace({"on"}).exitStatus, 0);
    }
}

TEST_F(SynchronousRun, AStopOnAQuietSystemEndsTheRunInOrder)
{
    StartedProgram spooler;
    StartProgram(spooler, StagedProgram("kelvard"), {"/B64", "/F2"});
    for (int line = 0; line < 6; line++) {
        ReadLine(spooler);
    }
    StopWithKelhalt();
    std::string rest;
    EXPECT_EQ(FinishProgram(spooler, &rest), 0);
    EXPECT_NE(rest.find("KELVARD termination requested\n"), std::string::npos) << rest;
    EXPECT_NE(rest.find("TRACEBUF.000 written to disk for the first time.\n"), std::string::npos)
        << rest;
}

// Polls the facility until it has handed over `count` blocks; fails the test after 20 seconds.
void AwaitBlocksDelivered(uint64_t count)
{
    FacilityAttachment attachment = {};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        FacilityStatus status = {};
        ASSERT_EQ(ReadTraceBufferStatus(attachment, status), FACILITY_OK);
        if (status.blocksDelivered >= count) {
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no block was handed over";
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    DetachTraceBuffer(attachment);
}

// keltrace off while the spooler gathers a pass: the block already handed over is written
// before the run ends with "A System Trace buffer is not defined.", and it holds every record
// that was written.
TEST_F(SynchronousRun, ARemovedBufferEndsTheRunWithTheDeliveredBlocksWritten)
{
    StartedProgram spooler;
    // Four blocks per spool file: the pass is far from full when the buffer goes.
    StartProgram(spooler, StagedProgram("kelvard"), {"/B256", "/F2"});
    for (int line = 0; line < 6; line++) {
        ReadLine(spooler); // banner and start-up lines, up to the local trace buffer
    }
    AwaitSynchronousReader(spooler.pid);
    ProgramResult emit = Keltrace({"emit", "before", "the", "removal"});
    ASSERT_EQ(emit.exitStatus, 0) << emit.errors;
    // The block with the record is complete after the flush period and handed over.
    AwaitBlocksDelivered(1);
    ProgramResult off = Keltrace({"off"});
    ASSERT_EQ(off.exitStatus, 0) << off.errors;
    std::string rest;
    EXPECT_EQ(FinishProgram(spooler, &rest), 8) << rest;
    EXPECT_NE(rest.find("TRACEBUF.000 written to disk for the first time.\n"
                        "A System Trace buffer is not defined.\n"),
              std::string::npos)
        << rest;
    std::string file = ReadWholeFile(SpoolName(0));
    const uint8_t* header = reinterpret_cast<const uint8_t*>(file.data());
    EXPECT_TRUE(IsSpoolFileHeaderValid(header));
    SpooledBlocks spooled;
    AddBlocksOfFile(file, spooled);
    EXPECT_TRUE(spooled.sound);
    EXPECT_EQ(spooled.sequences, std::set<uint64_t>({0})) << "the one record emitted";
    ASSERT_EQ(Keltrace({"on"}).exitStatus, 0);
}

// The largest /B that the command line takes is one that tiled memory can hold.
TEST_F(SynchronousRun, TheLargestFileBufferIsAllocated)
{
    StartedProgram spooler;
    StartProgram(spooler, StagedProgram("kelvard"), {"/B507712", "/F1"});
    EXPECT_EQ(ReadLine(spooler), "TRACE Spooler. Version: 4.1");
    EXPECT_EQ(ReadLine(spooler), "");
    EXPECT_EQ(ReadLine(spooler), "Synchronous polling mode active.");
    EXPECT_EQ(ReadLine(spooler), "Maximum file size in use: 519897114 bytes.");
    EXPECT_EQ(ReadLine(spooler).substr(0, 21), "File Buffer segment: ");
    EXPECT_EQ(ReadLine(spooler).substr(0, 28), "Local trace buffer segment: ");
    StopWithKelhalt();
    std::string rest;
    EXPECT_EQ(FinishProgram(spooler, &rest), 0) << rest;
}

} // namespace
