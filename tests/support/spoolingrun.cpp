/*
 * Drives the installed keltrace and kelhalt for tests that spool the system trace buffer. SetUp
 * defines the buffer with keltrace on and TearDown removes it with keltrace off; in between, a
 * test can wait with AwaitSynchronousReader until its spooler reads, and end it with
 * StopWithKelhalt.
 */
#include "tests/support/spoolingrun.h"

#include "tests/support/privatenamespace.h"
#include "tracefacility/facility.h"

#include <chrono>
#include <thread>

ProgramResult Keltrace(const std::vector<std::string>& arguments)
{
    return RunProgram(StagedProgram("keltrace"), arguments);
}

void StopWithKelhalt()
{
    for (int attempt = 0; attempt < 2000; attempt++) {
        ProgramResult stop = RunProgram(StagedProgram("kelhalt"), {});
        if (stop.exitStatus == 0) {
            return;
        }
        ASSERT_EQ(stop.exitStatus, 187) << stop.output;
    }
    FAIL() << "kelhalt never found the spooler";
}

void AwaitSynchronousReader(pid_t pid, uint64_t deliveredBefore)
{
    FacilityAttachment attachment = {};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        FacilityStatus status = {};
        ASSERT_EQ(ReadTraceBufferStatus(attachment, status), FACILITY_OK);
        // A matching pid alone is not enough: the spooler could be attached and not yet in its
        // loop, so it must also be waiting or have passed deliveredBefore.
        if (status.readerPid == static_cast<uint32_t>(pid) &&
            (status.readerWaiting || status.blocksDelivered > deliveredBefore)) {
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the spooler never read";
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    DetachTraceBuffer(attachment);
}

void SpoolingRunTest::SetUp()
{
    ASSERT_TRUE(InPrivateNamespace())
        << "a spooling run test must run in a private namespace: its binary is added without "
           "NO_PRIVATE_NAMESPACE";
    ProgramResult on = Keltrace({"on"});
    ASSERT_EQ(on.exitStatus, 0) << "the test's own namespace has no buffer yet: " << on.errors;
}

void SpoolingRunTest::TearDown()
{
    // googletest calls this after a failed SetUp too, when there may be no buffer to remove; the
    // exit status is left unchecked.
    Keltrace({"off"});
}
