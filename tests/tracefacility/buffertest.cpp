/*
 * Test support that sets up a system trace buffer for a test, drives it from this process and from
 * forked children, and decodes what comes back. The fixtures begin with no buffer defined and
 * remove theirs at the end, so tests in one namespace leave nothing to each other. Images of the
 * trace area and single blocks go through the same record walk, which reports bad layout as a test
 * failure instead of reading past the bytes. Forked children are kept in a list that is either
 * reaped with their exit statuses checked or killed when the list is destroyed.
 */
#include "tests/tracefacility/buffertest.h"

#include "tests/support/privatenamespace.h"
#include "tracefacility/internal/layout.h"

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>

// Runs in a child. It leaves by _exit, so that exit handlers and buffered output inherited from
// the test process are not run a second time.
void DieWithParent()
{
    // The parent may have ended before the request took hold.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() == 1) {
        _exit(125);
    }
}

// An image shorter than a header yields all zeros, so callers never see uninitialised fields.
StdaHeader HeaderOf(const std::vector<uint8_t>& stda)
{
    StdaHeader header;
    memset(&header, 0, sizeof header);
    if (stda.size() >= sizeof header) {
        memcpy(&header, stda.data(), sizeof header);
    }
    return header;
}

// Adds the records lying back to back from `from` to `to`.
static bool DecodeSegment(const uint8_t* stda, uint32_t from, uint32_t to,
                          std::vector<DecodedRecord>& records)
{
    uint32_t at = from;
    while (at < to) {
        DecodedRecord record;
        record.offset = at;
        // Since at < to, the subtraction cannot wrap below zero.
        if (to - at < sizeof record.header) {
            ADD_FAILURE() << "a record header at " << at << " would pass " << to;
            return false;
        }
        memcpy(&record.header, stda + at, sizeof record.header);
        // A size below the header's would let a zero stall the loop. Comparing with to - at, not
        // adding the size to at, keeps a huge size from wrapping past the check.
        if (record.header.size < sizeof record.header || record.header.size > to - at) {
            ADD_FAILURE() << "the record at " << at << " has size " << record.header.size
                          << ", which does not fit before " << to;
            return false;
        }
        record.payload.assign(reinterpret_cast<const char*>(stda) + at + sizeof record.header,
                              record.header.size - sizeof record.header);
        records.push_back(record);
        at += record.header.size;
    }
    return true;
}

// Returns the records oldest first. When the layout is bad it adds a test failure and returns what
// was decoded up to there.
std::vector<DecodedRecord> DecodeStda(const uint8_t* stda, size_t size)
{
    std::vector<DecodedRecord> records;
    StdaHeader header;
    if (size < sizeof header) {
        ADD_FAILURE() << "an STDA image of " << size << " bytes";
        return records;
    }
    memcpy(&header, stda, sizeof header);
    // The end field is the offset of the last byte, so an end of 65535 makes an image of 65536
    // bytes.
    uint32_t limit = header.end + 1u;
    if (limit > size || header.start < sizeof header || header.nextWrite < header.start ||
        header.nextWrite > limit || header.oldestRecord > limit || header.wrapEnd > limit) {
        ADD_FAILURE() << "offsets outside the image: start " << header.start << " end "
                      << header.end << " next-write " << header.nextWrite << " oldest "
                      << header.oldestRecord << " wrap end " << header.wrapEnd;
        return records;
    }
    // A nonzero wrap end means the writer went back to the start while older records still lie
    // behind it. With start 200, next write 300, oldest 500 and wrap end 900, the walk covers 500
    // to 900 and then 200 to 300.
    if (header.wrapEnd != 0) {
        // The newer part is skipped after a broken older one, which would otherwise leave a hole
        // in the middle of the list.
        if (DecodeSegment(stda, header.oldestRecord, header.wrapEnd, records)) {
            DecodeSegment(stda, header.start, header.nextWrite, records);
        }
    } else {
        DecodeSegment(stda, header.oldestRecord, header.nextWrite, records);
    }
    return records;
}

std::vector<DecodedRecord> DecodeStda(const std::vector<uint8_t>& stda)
{
    return DecodeStda(stda.data(), stda.size());
}

// Lists of no record or one record pass, so callers that need records must check the count
// themselves.
bool AreSequencesConsecutive(const std::vector<DecodedRecord>& records)
{
    for (size_t i = 1; i < records.size(); i++) {
        if (records[i].header.sequence != records[i - 1].header.sequence + 1) {
            ADD_FAILURE() << "sequence " << records[i].header.sequence << " follows "
                          << records[i - 1].header.sequence << " at record " << i;
            return false;
        }
    }
    return true;
}

TraceBlockHeader BlockHeaderOf(const std::vector<uint8_t>& block)
{
    TraceBlockHeader header;
    memset(&header, 0, sizeof header);
    if (block.size() >= sizeof header) {
        memcpy(&header, block.data(), sizeof header);
    }
    return header;
}

std::vector<DecodedRecord> DecodeBlock(const std::vector<uint8_t>& block)
{
    std::vector<DecodedRecord> records;
    TraceBlockHeader header = BlockHeaderOf(block);
    // The vector must be cut to the block's own length: a last offset of 999 is accepted with
    // exactly 1000 bytes.
    if (block.size() < sizeof header || header.lastOffset + 1u != block.size() ||
        header.headerSize != sizeof header) {
        ADD_FAILURE() << "a block of " << block.size() << " bytes whose last offset is "
                      << header.lastOffset;
        return records;
    }
    if (DecodeSegment(block.data(), sizeof header, static_cast<uint32_t>(block.size()),
                      records)) {
        // The count is compared after a whole walk, as a broken one has already been reported.
        EXPECT_EQ(records.size(), header.recordCount);
    }
    return records;
}

void SystemTraceBufferTest::SetUp()
{
    ASSERT_TRUE(InPrivateNamespace())
        << "a test of the system trace buffer must run in a private namespace: its binary is "
           "added without NO_PRIVATE_NAMESPACE";
    // A separate attachment is used so that the fixture's own is still detached when the test body
    // starts.
    FacilityAttachment probe{};
    FacilityStatus status;
    FacilityResult result = ReadTraceBufferStatus(probe, status);
    // Detached before the assertion, which returns from here when it fails.
    DetachTraceBuffer(probe);
    ASSERT_EQ(result, FACILITY_NOT_DEFINED) << "a system trace buffer before the test began";
}

// Not defined is accepted as well, because some tests remove the buffer themselves.
void SystemTraceBufferTest::TearDown()
{
    DetachTraceBuffer(trace);
    FacilityResult result = RemoveTraceBuffer(nullptr);
    EXPECT_TRUE(result == FACILITY_OK || result == FACILITY_NOT_DEFINED) << result;
}

// A failed assertion returns from this helper alone; the calling test runs on unless it checks for
// fatal failures.
void SystemTraceBufferTest::Define(uint32_t stdaSize, const char* group)
{
    int error = 0;
    ASSERT_EQ(DefineTraceBuffer(stdaSize, group, &error), FACILITY_OK) << strerror(error);
}

std::vector<uint8_t> SystemTraceBufferTest::Copy()
{
    // Sized for the largest area, as the real length is known once the copied header can be read.
    std::vector<uint8_t> copy(STDA_MAX_SIZE);
    FacilityResult result = CopyTraceArea(trace, copy.data(), copy.size());
    EXPECT_EQ(result, FACILITY_OK);
    if (result != FACILITY_OK) {
        return std::vector<uint8_t>();
    }
    copy.resize(HeaderOf(copy).end + 1u);
    return copy;
}

FacilityStatus SystemTraceBufferTest::Status()
{
    FacilityStatus status;
    memset(&status, 0, sizeof status);
    EXPECT_EQ(ReadTraceBufferStatus(trace, status), FACILITY_OK);
    return status;
}

void SystemTraceBufferTest::WriteText(const std::string& text, uint16_t major, uint16_t minor)
{
    ASSERT_EQ(WriteTraceRecord(trace, RECORD_KIND_USER, major, minor, text.data(), text.size()),
              FACILITY_OK);
}

// The child registers before it reports ready, so a returned pid belongs to a process that already
// is the reader. A failed registration ends the child with 100 and gives -1 here.
pid_t StartRegisteredReader(HeldChild& holder)
{
    bool registered = StartHeldChild(holder, [](const HeldChildLink& link) {
        SynchronousReader childReader{};
        if (RegisterSynchronousReader(childReader) != FACILITY_OK) {
            return 100;
        }
        return HoldOnceReady(link);
    });
    return registered ? holder.pid : -1;
}

// Gives the exit status, or 128 plus the signal number as shells do: a child ended by SIGKILL (9)
// gives 137. Negative pids are turned away first, because waitpid would take them as any child or
// a process group.
int WaitChild(pid_t child)
{
    if (child < 0) {
        return -1;
    }
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (ended < 0) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Covers tests that leave early on a failed assertion. Each child is also waited for, so no zombie
// remains.
ChildProcesses::~ChildProcesses()
{
    for (pid_t child : running) {
        kill(child, SIGKILL);
        WaitChild(child);
    }
}

int ReapChildren(ChildProcesses& children, bool wait)
{
    int failed = 0;
    // The index moves on just for children still running; after an erase the next child has slid
    // into the same place.
    for (size_t i = 0; i < children.running.size();) {
        int status = 0;
        pid_t ended;
        while ((ended = waitpid(children.running[i], &status, wait ? 0 : WNOHANG)) < 0 &&
               errno == EINTR) {
        }
        // Zero comes back from waitpid only under WNOHANG, for a child that has not ended.
        if (ended == 0) {
            i++;
            continue;
        }
        // A failed waitpid counts as a failed child and is erased too, so the loop cannot retry it
        // forever.
        if (ended < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ADD_FAILURE() << "child " << children.running[i] << " ended with wait status "
                          << status;
            failed++;
        }
        children.running.erase(children.running.begin() + static_cast<long>(i));
    }
    return failed;
}

bool BecomeUser(uid_t user, gid_t group)
{
    // The order matters: once the user id is given up, the process may no longer change its
    // groups. Setting real, effective and saved ids together leaves no way back, so call this in a
    // child.
    return setgroups(0, nullptr) == 0 && setresgid(group, group, group) == 0 &&
           setresuid(user, user, user) == 0;
}

// Takes the first of these groups that exists here and is neither group 0 nor NOGROUP. The outputs
// stay untouched when none fits.
bool FindOtherGroup(std::string* name, gid_t* group)
{
    for (const char* candidate : {"adm", "daemon", "users", "staff", "sys"}) {
        struct group* entry = getgrnam(candidate);
        if (entry != nullptr && entry->gr_gid != 0 && entry->gr_gid != NOGROUP) {
            *name = candidate;
            *group = entry->gr_gid;
            return true;
        }
    }
    return false;
}

void SynchronousReaderTest::TearDown()
{
    // Runs before the base class removes the buffer. It also expects success in tests that ended
    // their reader already or never registered one.
    EXPECT_EQ(EndSynchronousReader(reader), FACILITY_OK);
    SystemTraceBufferTest::TearDown();
}

void SynchronousReaderTest::DefineRing(uint32_t blockCount, uint32_t flushPeriodMs)
{
    int error = 0;
    ASSERT_EQ(DefineTraceBufferWithBlocks(FACILITY_DEFAULT_STDA_SIZE, blockCount, flushPeriodMs,
                                          nullptr, &error),
              FACILITY_OK)
        << strerror(error);
}

void SynchronousReaderTest::Register()
{
    ASSERT_EQ(RegisterSynchronousReader(reader), FACILITY_OK);
}

std::vector<uint8_t> SynchronousReaderTest::TakeBlock(bool interrupted)
{
    std::vector<uint8_t> block(TRACE_BLOCK_MAX_SIZE, 0);
    FacilityResult result = TakeTraceBlock(reader, block.data(), block.size(), -1, interrupted);
    EXPECT_EQ(result, FACILITY_OK);
    if (result != FACILITY_OK) {
        return std::vector<uint8_t>();
    }
    // Cut to the length DecodeBlock insists on; a block without records shrinks to its header.
    block.resize(BlockHeaderOf(block).lastOffset + 1u);
    return block;
}

// The record that completes a block is the one that did not fit, and it lies in the next block. If
// 500 records fit, one block takes 501 writes and 501 is returned.
uint64_t FillBlocks(FacilityAttachment& attachment, uint32_t blocks, const std::string& text)
{
    uint64_t written = 0;
    FacilityStatus status;
    memset(&status, 0, sizeof status);
    while (status.completeBlocks < blocks) {
        FacilityResult result = WriteTraceRecord(attachment, RECORD_KIND_USER, 0, 0, text.data(),
                                                 text.size());
        EXPECT_EQ(result, FACILITY_OK);
        EXPECT_EQ(ReadTraceBufferStatus(attachment, status), FACILITY_OK);
        // Gives up when no reader is registered or after a million records, so a ring that never
        // completes a block cannot hang the test. A failed write is not counted, as the increment
        // comes last.
        if (result != FACILITY_OK || status.readerPid == 0 || ++written > 1000000) {
            ADD_FAILURE() << "no block was completed after " << written << " records";
            return written;
        }
    }
    return written;
}

bool AwaitWaitingReader(FacilityAttachment& attachment)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        FacilityStatus status;
        if (ReadTraceBufferStatus(attachment, status) == FACILITY_OK && status.readerWaiting) {
            return true;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Whole seconds are compared, so the wait ends between 30 and 31 seconds. A status that
        // cannot be read counts as not waiting yet.
        if (now.tv_sec - start.tv_sec > 30) {
            return false;
        }
        sched_yield();
    }
}

// A writer's work: waits for the start (the end of the pipe, once the parent closes the last
// write end), then writes its records.
static int RunWriter(int writer, int startRead, uint32_t records, uint32_t filler)
{
    char go;
    // Nobody writes to the pipe, so end of file (0) is the sole good answer.
    if (read(startRead, &go, 1) != 0) {
        return 100;
    }
    FacilityAttachment attachment{};
    std::vector<uint8_t> payload(sizeof(WriterPayload) + filler);
    for (uint32_t counter = 0; counter < records; counter++) {
        WriterPayload identity{static_cast<uint32_t>(writer), counter};
        memcpy(payload.data(), &identity, sizeof identity);
        // The filler must not be 0, as it is the divisor. Writer 1 at counter 10 with filler 300
        // adds 371 % 300 = 71 bytes to the identity; the remainder stays below filler, so the
        // payload vector is long enough.
        size_t size = sizeof identity + (counter * 37 + static_cast<uint32_t>(writer)) % filler;
        FacilityResult result =
            WriteTraceRecord(attachment, RECORD_KIND_USER, 0, 0, payload.data(), size);
        if (result != FACILITY_OK) {
            return 100 + result;
        }
    }
    return 0;
}

// Returns the pipe's write end, which the caller owns: closing it releases all writers at once,
// and they must be released before a waiting reap.
int StartWriters(ChildProcesses& children, int writers, uint32_t records, uint32_t filler)
{
    int startPipe[2];
    if (pipe2(startPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return -1;
    }
    for (int w = 0; w < writers; w++) {
        pid_t writer = ForkChild([w, &startPipe, records, filler] {
            // A child that kept its copy of the write end would hold the pipe open and no writer
            // would ever start.
            close(startPipe[1]);
            return RunWriter(w, startPipe[0], records, filler);
        });
        if (writer <= 0) {
            ADD_FAILURE() << "fork failed";
            close(startPipe[0]);
            // This also releases the writers already forked; they stay in the list for its
            // destructor to end.
            close(startPipe[1]);
            return -1;
        }
        children.running.push_back(writer);
    }
    close(startPipe[0]);
    return startPipe[1];
}
