// For the tests that use the real system trace buffer: a fixture that leaves no buffer behind,
// copies and status reads that fail the test on error, a decoder of STDA images of the tests'
// own (so that the facility's walk is not checked against itself), and child processes.
#pragma once

#include "tests/support/heldchild.h"
#include "tracefacility/facility.h"
#include "tracefacility/synchronousreader.h"
#include "tracefile/checksum.h"
#include "tracefile/record.h"
#include "tracefile/stda.h"
#include "tracefile/traceblock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

// In a child: asks for SIGKILL when the parent ends, so that no child outlives a test.
void DieWithParent();

// One record found in an STDA image.
struct DecodedRecord {
    uint32_t offset;          // where it begins in the STDA
    TraceRecordHeader header;
    std::string payload;
};

// The header of an STDA image.
StdaHeader HeaderOf(const std::vector<uint8_t>& stda);

// The records of an STDA image, oldest first: from oldestRecord to wrapEnd and then from start
// to next-write when wrapEnd is not 0, otherwise from oldestRecord to next-write. Fails the test
// when the offsets leave the image or the records do not fill their parts exactly.
std::vector<DecodedRecord> DecodeStda(const uint8_t* stda, size_t size);
std::vector<DecodedRecord> DecodeStda(const std::vector<uint8_t>& stda);

// Fails the test unless the records' sequence numbers count up by one; true when they do.
bool AreSequencesConsecutive(const std::vector<DecodedRecord>& records);

// The header of a trace block.
TraceBlockHeader BlockHeaderOf(const std::vector<uint8_t>& block);

// The records of a trace block, which must fill it exactly from its header to its last byte,
// `recordCount` of them. Fails the test otherwise.
std::vector<DecodedRecord> DecodeBlock(const std::vector<uint8_t>& block);

// The tests that define the system trace buffer run in a private namespace (their binary's
// main enters it), so the buffer is their own; each starts without one and leaves none,
// whatever happened.
class SystemTraceBufferTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Defines the buffer; fails the test when it cannot.
    void Define(uint32_t stdaSize = FACILITY_DEFAULT_STDA_SIZE, const char* group = nullptr);
    // Copies through `trace`; fails the test unless the copy succeeds.
    std::vector<uint8_t> Copy();
    FacilityStatus Status();
    // Writes a user event with the given text through `trace`.
    void WriteText(const std::string& text, uint16_t major = 0, uint16_t minor = 0);

    FacilityAttachment trace{}; // this test's attachment; detached at the end
};

// For tests of synchronous delivery: the buffer with a ring of the blocks asked for, and this
// process as the synchronous reader when the test registers it, unregistered at the end.
class SynchronousReaderTest : public SystemTraceBufferTest {
protected:
    void TearDown() override;

    // Defines the buffer with `blockCount` blocks and the flush period given.
    void DefineRing(uint32_t blockCount, uint32_t flushPeriodMs);
    // Registers this process; fails the test when it cannot.
    void Register();
    // The next block through `reader` (interrupted: the block in progress at once); fails the
    // test unless the facility delivers one. Only its bytes 0 ... lastOffset are returned.
    std::vector<uint8_t> TakeBlock(bool interrupted = false);

    SynchronousReader reader{};
};

// Writes `text` through `attachment` until the ring has `blocks` complete blocks; returns the
// number of records written.
uint64_t FillBlocks(FacilityAttachment& attachment, uint32_t blocks, const std::string& text);

// Spins (yielding the processor) until the registered reader waits for a block; false when
// it has not done so within 30 seconds.
bool AwaitWaitingReader(FacilityAttachment& attachment);

// Starts `holder`, a child that registers as the synchronous reader and holds; its pid once it
// is registered, or -1.
pid_t StartRegisteredReader(HeldChild& holder);

// Runs `body` in a child process that ends with body's result as its exit status. The child
// is killed when the test process ends first.
template <typename Body> pid_t ForkChild(Body body)
{
    pid_t child = fork();
    if (child == 0) {
        DieWithParent();
        _exit(body());
    }
    return child;
}

// Waits for a child: its exit status, 128 + signal when a signal ended it, -1 on failure.
int WaitChild(pid_t child);

// Child processes that are killed and reaped when the test ends before they do.
struct ChildProcesses {
    std::vector<pid_t> running;
    ChildProcesses() = default;
    ~ChildProcesses();
    ChildProcesses(const ChildProcesses&) = delete;
    ChildProcesses& operator=(const ChildProcesses&) = delete;
};

// Takes the exit statuses of the children that have ended (with `wait`, of all of them) and
// returns how many of those did not end with status 0.
int ReapChildren(ChildProcesses& children, bool wait);

// The payload of a test writer's record: who wrote it and its own count, then filler.
struct WriterPayload {
    uint32_t writer;
    uint32_t counter;
};

// Starts `writers` child processes (numbered 0 on, added to `children`) that each wait for the
// start, then write `records` user events of a WriterPayload and 0 ... filler - 1 bytes of
// filler, sizes varying; each ends with 0 when all were written. The start is the closing of
// the returned descriptor; -1 (and a test failure) when they cannot be started.
int StartWriters(ChildProcesses& children, int writers, uint32_t records, uint32_t filler);

// Makes this process the user and group given, with no other groups; false when it cannot.
bool BecomeUser(uid_t user, gid_t group);

// A group other than root's and nogroup, for tests of group access; false when none exists.
bool FindOtherGroup(std::string* name, gid_t* group);

constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;
