// Entry 190 and entry 119 with a control record, as the spooler calls them: registration with
// and without a system trace buffer, one process at a time; blocks delivered to the place the
// record names; a stop that ends the wait at once with the block in progress; a broken
// block dropped and counted lost; and the buffer query a spooling run makes before its files.
// Registering cases run in child processes, which report through
// their exit status; an alarm ends a child that hangs.
#include "tests/support/heldchild.h"
#include "tests/tracefacility/buffertest.h"

#include "kerneltrace/kerneltrace.h"
#include "tracefile/checksum.h"
#include "tracefile/traceblock.h"
#include "platform/doscalls.h"
#include "tracefacility/internal/layout.h"
#include "tracefacility/writer.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>

namespace {

constexpr unsigned HANG_GUARD_SECONDS = 20;

// The memory a synchronous copy needs, in tiled memory as the spooler has it: the segment that
// receives each block and the control record that names it.
struct CopyBuffers {
    UCHAR* block;
    TraceControlRecord* control;
    ULONG controlAddress; // 16:16
};

bool PrepareCopy(CopyBuffers& buffers)
{
    SEL selector = 0;
    if (TraceAllocSegment(LOCAL_TRACE_BUFFER_SIZE, &selector, 0) != 0) {
        return false;
    }
    PVOID control = nullptr;
    if (DosAllocMem(&control, sizeof(TraceControlRecord),
                    PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_TILE) != NO_ERROR) {
        return false;
    }
    buffers.block = static_cast<UCHAR*>(DosSelToFlat(static_cast<ULONG>(selector) << 16));
    buffers.control = static_cast<TraceControlRecord*>(control);
    buffers.control->function = TRACE_CONTROL_FUNCTION;
    buffers.control->selector = selector;
    buffers.control->count = TRACE_CONTROL_COUNT;
    buffers.control->defined = 7; // neither answer
    buffers.controlAddress = DosFlatToSel(control);
    return buffers.block != nullptr && buffers.controlAddress != 0;
}

TraceBlockHeader DeliveredHeader(const CopyBuffers& buffers)
{
    TraceBlockHeader header;
    memcpy(&header, buffers.block, sizeof header);
    return header;
}

// Writes records of `text` until the ring has `blocks` complete blocks; false when one cannot be
// written.
bool FillBlocks(FacilityAttachment& attachment, const std::string& text, uint32_t blocks = 1)
{
    FacilityStatus status;
    do {
        if (WriteUserEvent(attachment, 0, 0, text.data(), text.size()) != FACILITY_OK ||
            ReadTraceBufferStatus(attachment, status) != FACILITY_OK) {
            return false;
        }
    } while (status.completeBlocks < blocks);
    return true;
}

// Starts `holder`, a child that registers, reports that it is ready and holds; `body` runs
// between the two and its non-zero result ends the child instead. Returns its pid once it
// reported, or -1.
template <typename Body> pid_t StartRegisteredChild(HeldChild& holder, Body body)
{
    bool registered = StartHeldChild(holder, [body](const HeldChildLink& link) {
        alarm(HANG_GUARD_SECONDS * 3);
        APIRET16 rc = TraceEnterSynchronousMode(TRACE_SYNCHRONOUS_FUNCTION, 0, 0);
        if (rc != 0) {
            return 100;
        }
        int failed = body();
        if (failed != 0) {
            return failed;
        }
        return HoldOnceReady(link);
    });
    return registered ? holder.pid : -1;
}

// Entry 190 in a fresh child: its code as the exit status.
int EnterInChild()
{
    return WaitChild(ForkChild([] {
        return static_cast<int>(TraceEnterSynchronousMode(TRACE_SYNCHRONOUS_FUNCTION, 0, 0));
    }));
}

using SynchronousCopy = SystemTraceBufferTest;

TEST_F(SynchronousCopy, OnlyTheSpoolersArgumentsAndControlRecordAreTaken)
{
    EXPECT_EQ(TraceEnterSynchronousMode(17, 0, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(TraceEnterSynchronousMode(18, 1, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(TraceEnterSynchronousMode(18, 0, 1), ERROR_INVALID_PARAMETER);
    CopyBuffers buffers;
    ASSERT_TRUE(PrepareCopy(buffers));
    EXPECT_EQ(TraceCopy(buffers.controlAddress, 0), TRACE_NOT_SYNCHRONOUS);
    buffers.control->function = 2;
    EXPECT_EQ(TraceCopy(buffers.controlAddress, 0), ERROR_INVALID_PARAMETER);
    buffers.control->function = TRACE_CONTROL_FUNCTION;
    buffers.control->selector = 0;
    EXPECT_EQ(TraceCopy(buffers.controlAddress, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(TraceCopy(0, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(buffers.control->defined, 7u);
}

TEST_F(SynchronousCopy, RegistrationNeedsNoBufferIsRefusedToASecondProcessAndEndsWithTheFirst)
{
    HeldChild holder;
    pid_t first = StartRegisteredChild(holder, [] {
        // No buffer: the copy says so at once, with code 0.
        CopyBuffers buffers;
        if (!PrepareCopy(buffers)) {
            return 102;
        }
        if (TraceCopy(buffers.controlAddress, 0) != 0) {
            return 103;
        }
        return buffers.control->defined == 0 ? 0 : 104;
    });
    ASSERT_GT(first, 0) << "registration or the copy without a buffer failed";
    EXPECT_EQ(EnterInChild(), TRACE_SYNCHRONOUS_BUSY);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    EXPECT_EQ(WaitHeldChild(holder), 128 + SIGKILL);
    EXPECT_EQ(EnterInChild(), 0);
}

ULONG ContinueOnSignal(PEXCEPTIONREPORTRECORD report, PEXCEPTIONREGISTRATIONRECORD,
                       PCONTEXTRECORD, PVOID)
{
    return report->ExceptionNum == XCPT_SIGNAL ? XCPT_CONTINUE_EXECUTION : XCPT_CONTINUE_SEARCH;
}

// A child with an exception handler, as the spooler has one, that writes `records` records
// after registering, tells the test that it is ready and waits in entry 119. Its exit status
// is 0 when the stop delivered the block in progress as it should be.
int WaitForTheStop(uint32_t records, const HeldChildLink& link)
{
    alarm(HANG_GUARD_SECONDS);
    if (signal(SIGINT, SIG_DFL) == SIG_ERR) {
        return 99;
    }
    EXCEPTIONREGISTRATIONRECORD registration = {nullptr, ContinueOnSignal};
    CopyBuffers buffers;
    if (DosSetExceptionHandler(&registration) != NO_ERROR || !PrepareCopy(buffers) ||
        TraceEnterSynchronousMode(TRACE_SYNCHRONOUS_FUNCTION, 0, 0) != 0) {
        return 100;
    }
    FacilityAttachment writer{};
    for (uint32_t i = 0; i < records; i++) {
        if (WriteUserEvent(writer, 0, 0, "gathered", 8) != FACILITY_OK) {
            return 101;
        }
    }
    if (!TellReady(link)) {
        return 102;
    }
    // The flush period is a minute and the alarm comes sooner: only the stop can end this.
    if (TraceCopy(buffers.controlAddress, 0) != 0) {
        return 103;
    }
    TraceBlockHeader header = DeliveredHeader(buffers);
    size_t length = TRACE_BLOCK_HEADER_SIZE + records * (TRACE_RECORD_HEADER_SIZE + 8);
    if (buffers.control->defined != 1 || header.recordCount != records ||
        header.flags != TRACE_BLOCK_FLAG_INTERRUPTED || header.lastOffset + 1u != length) {
        return 104;
    }
    return IsTraceBlockChecksumValid(buffers.block, LOCAL_TRACE_BUFFER_SIZE) ? 0 : 105;
}

TEST_F(SynchronousCopy, AStopSignalEndsTheWaitAtOnceWithTheBlockInProgress)
{
    const struct {
        uint32_t records;    // gathered before the stop
        bool whileWaiting;   // the stop comes once the child waits, else at any moment
    } cases[] = {{0, true}, {3, true}, {0, false}, {3, false}};
    for (const auto& c : cases) {
        uint32_t records = c.records;
        SCOPED_TRACE(std::to_string(records) + " records gathered" +
                     (c.whileWaiting ? ", stopped while waiting" : ", stopped at once"));
        int error = 0;
        ASSERT_EQ(DefineTraceBufferWithBlocks(FACILITY_DEFAULT_STDA_SIZE, 4, 60000, nullptr,
                                              &error),
                  FACILITY_OK);
        HeldChild stopped;
        ASSERT_TRUE(StartHeldChild(stopped, [records](const HeldChildLink& link) {
            return WaitForTheStop(records, link);
        })) << "the child ended with " << stopped.exitStatus << " before it was ready";
        pid_t child = stopped.pid;
        // Whether it lands before the wait begins or during it, the stop ends it.
        if (c.whileWaiting) {
            ASSERT_TRUE(AwaitWaitingReader(trace));
        }
        ASSERT_EQ(kill(child, SIGINT), 0);
        EXPECT_EQ(WaitHeldChild(stopped), 0);
        DetachTraceBuffer(trace);
        ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    }
}

// In a registered child: a complete block arrives whole in the segment; a block whose last
// offset would overrun its place is dropped unread, and the next copy delivers the block after
// it, marked with the loss.
int CopyGoodAndBrokenBlocks()
{
    CopyBuffers buffers;
    FacilityAttachment writer{};
    if (!PrepareCopy(buffers) || !FillBlocks(writer, "a record")) {
        return 102;
    }
    if (TraceCopy(buffers.controlAddress, 0) != 0 || buffers.control->defined != 1) {
        return 103;
    }
    TraceBlockHeader header = DeliveredHeader(buffers);
    if (header.blockNumber != 1 || !IsTraceBlockSound(buffers.block, LOCAL_TRACE_BUFFER_SIZE) ||
        !IsTraceBlockChecksumValid(buffers.block, LOCAL_TRACE_BUFFER_SIZE)) {
        return 104;
    }
    if (!FillBlocks(writer, "a record", 2)) {
        return 105;
    }
    FacilityStatus status;
    if (ReadTraceBufferStatus(writer, status) != FACILITY_OK) {
        return 106;
    }
    uint32_t oldest = (status.fillingBlock + status.blockCount - status.completeBlocks) %
                      status.blockCount;
    TraceBlockHeader broken;
    memcpy(&broken, TraceBufferBlock(writer, oldest), sizeof broken);
    uint16_t overrun = 65535;
    memcpy(TraceBufferBlock(writer, oldest) + offsetof(TraceBlockHeader, lastOffset), &overrun,
           sizeof overrun);
    if (TraceCopy(buffers.controlAddress, 0) != 0 || buffers.control->defined != 1) {
        return 107;
    }
    header = DeliveredHeader(buffers);
    if (header.blockNumber != 2 || header.lostMark != TRACE_BLOCK_LOST ||
        header.recordsLost != broken.recordCount ||
        header.firstSequence != broken.firstSequence + broken.recordCount) {
        return 108;
    }
    return IsTraceBlockSound(buffers.block, LOCAL_TRACE_BUFFER_SIZE) &&
                   IsTraceBlockChecksumValid(buffers.block, LOCAL_TRACE_BUFFER_SIZE)
               ? 0
               : 109;
}

TEST_F(SynchronousCopy, BlocksArriveWholeInTheSegmentAndABrokenOneIsDroppedAndCountedLost)
{
    int error = 0;
    ASSERT_EQ(DefineTraceBufferWithBlocks(FACILITY_DEFAULT_STDA_SIZE, 4, 60000, nullptr, &error),
              FACILITY_OK);
    pid_t child = ForkChild([] {
        alarm(HANG_GUARD_SECONDS);
        if (TraceEnterSynchronousMode(TRACE_SYNCHRONOUS_FUNCTION, 0, 0) != 0) {
            return 100;
        }
        return CopyGoodAndBrokenBlocks();
    });
    EXPECT_EQ(WaitChild(child), 0);
}

// In a registered child: the control record names a place inside a larger tiled object, near
// the end of a tile, by selector (word 2) and offset (word 6), as the spooler names the place
// of each block in its file buffer; the block arrives there whole, across the end of the tile,
// and no byte before or behind it changes.
int CopyToAPlaceInALargerBuffer()
{
    CopyBuffers buffers;
    FacilityAttachment writer{};
    if (!PrepareCopy(buffers) || !FillBlocks(writer, "a record placed across a tile")) {
        return 102;
    }
    constexpr ULONG OBJECT_SIZE = 3 * 65536;
    constexpr ULONG PLACE = 65536 - 100;
    PVOID object = nullptr;
    if (DosAllocMem(&object, OBJECT_SIZE, PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_TILE) !=
        NO_ERROR) {
        return 103;
    }
    UCHAR* bytes = static_cast<UCHAR*>(object);
    memset(bytes, 0xEE, OBJECT_SIZE);
    ULONG place = DosFlatToSel(bytes + PLACE);
    buffers.control->selector = static_cast<uint16_t>(place >> 16);
    buffers.control->offset = static_cast<uint16_t>(place & 0xFFFF);
    if (buffers.control->offset != PLACE) {
        return 104;
    }
    if (TraceCopy(buffers.controlAddress, 0) != 0 || buffers.control->defined != 1) {
        return 105;
    }
    TraceBlockHeader header;
    memcpy(&header, bytes + PLACE, sizeof header);
    size_t length = header.lastOffset + 1u;
    if (header.magic != TRACE_BLOCK_MAGIC || header.blockNumber != 1 || length <= 100 ||
        !IsTraceBlockChecksumValid(bytes + PLACE, LOCAL_TRACE_BUFFER_SIZE)) {
        return 106;
    }
    for (ULONG i = 0; i < OBJECT_SIZE; i++) {
        if ((i < PLACE || i >= PLACE + length) && bytes[i] != 0xEE) {
            return 107;
        }
    }
    // The segment that the record named before was not written.
    return buffers.block[0] == 0 ? 0 : 108;
}

TEST_F(SynchronousCopy, ABlockArrivesWholeAtThePlaceTheRecordNames)
{
    int error = 0;
    ASSERT_EQ(DefineTraceBufferWithBlocks(FACILITY_DEFAULT_STDA_SIZE, 4, 60000, nullptr, &error),
              FACILITY_OK);
    pid_t child = ForkChild([] {
        alarm(HANG_GUARD_SECONDS);
        if (TraceEnterSynchronousMode(TRACE_SYNCHRONOUS_FUNCTION, 0, 0) != 0) {
            return 100;
        }
        return CopyToAPlaceInALargerBuffer();
    });
    EXPECT_EQ(WaitChild(child), 0) << "102: setup; 104: offset word; 105: copy; 106: the block "
                                      "there; 107: a byte beside it; 108: the old segment";
}

// The question a spooling run asks before it touches a spool file: whether a buffer is
// defined that this process may use, and whose it is; nothing is copied or changed.
TEST_F(SynchronousCopy, TheBufferQueryTellsWhetherAndWhoseAndChangesNothing)
{
    TraceBufferOwner owner;
    EXPECT_EQ(TraceQueryBuffer(&owner), TRACE_NOT_DEFINED);
    EXPECT_EQ(owner.uid, TRACE_OWNER_UNKNOWN);
    EXPECT_STREQ(owner.name, "");
    EXPECT_EQ(TraceQueryBuffer(nullptr), TRACE_NOT_DEFINED);

    Define();
    WriteText("still there");
    EXPECT_EQ(TraceQueryBuffer(&owner), 0);
    EXPECT_EQ(owner.uid, static_cast<ULONG>(geteuid()));
    struct passwd* me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    EXPECT_STREQ(owner.name, me->pw_name);
    FacilityStatus status = Status();
    EXPECT_EQ(status.areaRecords, 1u);
    EXPECT_EQ(status.copies, 0u);

    // Another user who may not open it learns whose it is.
    if (geteuid() == 0) {
        pid_t child = ForkChild([] {
            if (!BecomeUser(NOBODY, NOGROUP)) {
                return 2;
            }
            TraceBufferOwner seen;
            if (TraceQueryBuffer(&seen) != TRACE_ACCESS_DENIED) {
                return 3;
            }
            return seen.uid == 0 && strcmp(seen.name, "root") == 0 ? 0 : 4;
        });
        EXPECT_EQ(WaitChild(child), 0) << "2: could not become nobody; 3: not refused; 4: owner";
    }

    // An object under the name that the facility did not make.
    DetachTraceBuffer(trace);
    ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    int fd = shm_open(SYSTEM_TRACE_BUFFER_NAME, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, 4096), 0);
    close(fd);
    EXPECT_EQ(TraceQueryBuffer(&owner), TRACE_INVALID_DATA);
    EXPECT_EQ(owner.uid, static_cast<ULONG>(geteuid()));
    EXPECT_EQ(shm_unlink(SYSTEM_TRACE_BUFFER_NAME), 0);
}

} // namespace
