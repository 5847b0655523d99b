// For the tests that use the real system trace buffer: a fixture that leaves no buffer behind,
// copies and status reads that fail the test on error, a decoder of STDA images of the tests'
// own (so that the facility's walk is not checked against itself), and child processes.
#pragma once

#include "kerneltrace/stda.h"
#include "tracefacility/facility.h"
#include "tracefacility/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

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

// The tests that define the system trace buffer take turns (RESOURCE_LOCK) and each starts
// without one and leaves none, whatever happened.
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

// Runs `body` in a child process that ends with body's result as its exit status.
template <typename Body> pid_t ForkChild(Body body)
{
    pid_t child = fork();
    if (child == 0) {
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

// Makes this process the user and group given, with no other groups; false when it cannot.
bool BecomeUser(uid_t user, gid_t group);

// A group other than root's and nogroup, for tests of group access; false when none exists.
bool FindOtherGroup(std::string* name, gid_t* group);

constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;
