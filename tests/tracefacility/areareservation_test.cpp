// Writers that reserve a run in the area under the lock and copy it after letting go: a writer
// that dies between the reservation and the commit, one that is still copying or stopped when
// a wrap, a copy or a reader's registration reaches its run, and writers racing copies. What is
// handed over holds whole records only, a run never committed is counted as lost, and the
// counts stay exact.
#include "tests/tracefacility/buffertest.h"

#include "tracefacility/clock.h"
#include "tracefacility/internal/areaslots.h"
#include "tracefacility/internal/areawrite.h"
#include "tracefacility/internal/layout.h"
#include "tracefacility/internal/lock.h"
#include "tracefacility/writer.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <future>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint32_t RUN_RECORDS = 4;
constexpr size_t RUN_PAYLOAD = 200; // other than the texts around it, so that a clash shows

// The payload of record `k` of the reserved run.
std::string RunPayload(uint32_t k)
{
    return std::string(RUN_PAYLOAD, static_cast<char>('a' + k));
}

// The reserved run's records as the child copies them, numbered from `firstSequence`.
std::vector<uint8_t> RunRecords(uint64_t firstSequence)
{
    std::vector<uint8_t> run;
    for (uint32_t k = 0; k < RUN_RECORDS; k++) {
        TraceRecordHeader header;
        memset(&header, 0, sizeof header);
        header.size = static_cast<uint16_t>(TRACE_RECORD_HEADER_SIZE + RUN_PAYLOAD);
        header.kind = RECORD_KIND_USER;
        header.major = 7;
        header.sequence = firstSequence + k;
        std::string payload = RunPayload(k);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&header);
        run.insert(run.end(), bytes, bytes + sizeof header);
        run.insert(run.end(), payload.begin(), payload.end());
    }
    return run;
}

// In a child: reserves a run of RUN_RECORDS records in the area as a batch write does, lets go
// of the lock, copies the first `copied` bytes of it and tells `ready`. With `release` -1 it
// then ends without committing (as a writer killed there); otherwise it waits for a byte on
// `release`, copies the rest and commits.
int ReserveRun(size_t copied, int ready, int release)
{
    FacilityAttachment attachment{};
    if (LockDefinedTraceBuffer(attachment, false) != FACILITY_OK) {
        return 10;
    }
    std::vector<uint8_t> run = RunRecords(0);
    TraceRecordHeader writer;
    memset(&writer, 0, sizeof writer);
    BlockReservation reservation{};
    if (AppendRecordsToArea(attachment, run.data(), run.size(), RUN_RECORDS, writer, RealTimeNanoseconds(),
                            &reservation) != FACILITY_OK ||
        reservation.destination == nullptr) {
        return 11;
    }
    if (UnlockTraceBuffer(attachment) != FACILITY_OK) {
        return 12;
    }
    run = RunRecords(reservation.firstSequence);
    memcpy(reservation.destination, run.data(), copied);
    if (write(ready, "r", 1) != 1) {
        return 13;
    }
    if (release < 0) {
        return 0;
    }
    char byte;
    if (read(release, &byte, 1) != 1) {
        return 14;
    }
    memcpy(reservation.destination + copied, run.data() + copied, run.size() - copied);
    EndReservation(attachment, reservation);
    return 0;
}

// A child with a run reserved in the area, and the pipes to it.
struct ReservingChild {
    pid_t pid = -1;
    int ready[2] = {-1, -1};
    int release[2] = {-1, -1};
    ~ReservingChild()
    {
        for (int fd : {ready[0], ready[1], release[0], release[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            WaitChild(pid);
        }
    }
};

// Starts the child and waits until its run is reserved and partly copied; with `commits` it
// then waits for Release.
void StartReserving(ReservingChild& child, size_t copied, bool commits)
{
    ASSERT_EQ(pipe(child.ready), 0);
    ASSERT_EQ(pipe(child.release), 0);
    int ready = child.ready[1];
    int release = commits ? child.release[0] : -1;
    child.pid = ForkChild([=] { return ReserveRun(copied, ready, release); });
    ASSERT_GT(child.pid, 0);
    char byte;
    ASSERT_EQ(read(child.ready[0], &byte, 1), 1) << "the child reserved no run";
}

void Release(ReservingChild& child)
{
    ASSERT_EQ(write(child.release[1], "g", 1), 1);
    EXPECT_EQ(WaitChild(child.pid), 0);
    child.pid = -1;
}

// The slot of the one run reserved in the area; RESERVATION_SLOTS when none is.
uint32_t AreaSlot(const FacilityAttachment& trace)
{
    const ReservationTable& table = TraceBufferControl(trace)->reservations;
    for (uint32_t k = 0; k < RESERVATION_SLOTS; k++) {
        if ((__atomic_load_n(&table.blocks[k], __ATOMIC_ACQUIRE) & RESERVATION_BLOCK_MASK) ==
            RESERVATION_AREA) {
            return k;
        }
    }
    return RESERVATION_SLOTS;
}

void ExpectExactCounts(const FacilityStatus& status)
{
    EXPECT_EQ(status.recordsWritten, status.recordsCopied + status.recordsOverwritten +
                                         status.areaRecords + status.recordsDelivered +
                                         status.recordsDropped + status.recordsInBlocks);
}

// A text record of the tests here: "t" and its number, padded to 50 bytes.
std::string Text(uint32_t k)
{
    std::string text = "t" + std::to_string(k);
    text.resize(50, '.');
    return text;
}

// Every record is one of the run's, whole, or one of the texts; the records of a run are
// there together or not at all, and only when `runCommitted`.
void ExpectOnlyWholeRecords(const std::vector<DecodedRecord>& records, bool runCommitted)
{
    uint32_t runRecords = 0;
    for (const DecodedRecord& record : records) {
        if (record.header.major == 7) {
            EXPECT_EQ(record.payload, RunPayload(runRecords)) << "a half-written run was handed over";
            runRecords++;
        } else {
            EXPECT_EQ(record.payload.size(), 50u);
            EXPECT_EQ(record.payload[0], 't');
        }
    }
    EXPECT_TRUE(runRecords == 0 || (runCommitted && runRecords == RUN_RECORDS)) << runRecords;
}

// The copy's own accounting: every record since the previous copy is in it or counted lost.
void ExpectCopyAccounts(const std::vector<uint8_t>& copy, const std::vector<DecodedRecord>& records)
{
    StdaHeader header = HeaderOf(copy);
    EXPECT_EQ(records.size() + header.overwritten, header.nextSequence - header.firstSequence);
    EXPECT_TRUE(AreSequencesConsecutive(records));
}

enum Meeter { MEET_COPY, MEET_WRAP, MEET_REGISTRATION };

struct DeadRunCase {
    const char* name;
    Meeter meeter;
    size_t copied; // bytes of the run the writer copied before it died
};

const DeadRunCase DEAD_RUN_CASES[] = {
    {"a copy, nothing copied", MEET_COPY, 0},
    {"a copy, half copied", MEET_COPY, RUN_RECORDS * (TRACE_RECORD_HEADER_SIZE + RUN_PAYLOAD) / 2},
    {"a copy, all but the last byte", MEET_COPY,
     RUN_RECORDS * (TRACE_RECORD_HEADER_SIZE + RUN_PAYLOAD) - 1},
    {"a wrapping writer, nothing copied", MEET_WRAP, 0},
    {"a wrapping writer, a record and a half copied", MEET_WRAP,
     (TRACE_RECORD_HEADER_SIZE + RUN_PAYLOAD) * 3 / 2},
    {"a reader's registration, half copied", MEET_REGISTRATION,
     RUN_RECORDS * (TRACE_RECORD_HEADER_SIZE + RUN_PAYLOAD) / 2},
};

// Writes texts until a write is refused (or 1000 went in); how many went in, and the refusal.
uint32_t WriteTextsUntilRefused(FacilityAttachment& trace, FacilityResult* result)
{
    uint32_t written = 0;
    *result = FACILITY_OK;
    while (*result == FACILITY_OK && written < 1000) {
        std::string text = Text(100 + written);
        *result = WriteUserEvent(trace, 0, 0, text.data(), text.size());
        written += *result == FACILITY_OK ? 1 : 0;
    }
    return written;
}

using AreaReservation = SynchronousReaderTest;

TEST_F(AreaReservation, ARunWhoseWriterDiedBeforeItsCommitIsCountedLostAndNeverHandedOver)
{
    for (const DeadRunCase& test : DEAD_RUN_CASES) {
        SCOPED_TRACE(test.name);
        DefineRing(4, 5);
        for (uint32_t k = 0; k < 20; k++) {
            WriteText(Text(k));
        }
        {
            ReservingChild child;
            StartReserving(child, test.copied, false);
            ASSERT_EQ(WaitChild(child.pid), 0);
            child.pid = -1;
        }
        ASSERT_NE(AreaSlot(trace), RESERVATION_SLOTS) << "the dead writer's slot stands";
        EXPECT_EQ(Status().areaRecords, 20 + RUN_RECORDS);

        std::vector<DecodedRecord> handed;
        if (test.meeter == MEET_REGISTRATION) {
            Register();
            std::vector<uint8_t> block = TakeBlock(true);
            handed = DecodeBlock(block);
            EXPECT_EQ(BlockHeaderOf(block).recordsLost, 20 + RUN_RECORDS);
            EXPECT_EQ(EndSynchronousReader(reader), FACILITY_OK);
        } else {
            uint32_t written = 0;
            if (test.meeter == MEET_WRAP) {
                // Texts until the area wrapped over the run (and a good way beyond).
                while (Status().recordsOverwritten < 20 + RUN_RECORDS + 50) {
                    WriteText(Text(100 + written++));
                    ASSERT_LT(written, 5000u);
                }
            }
            std::vector<uint8_t> copy = Copy();
            handed = DecodeStda(copy);
            ExpectCopyAccounts(copy, handed);
            EXPECT_GE(HeaderOf(copy).overwritten, 20 + RUN_RECORDS);
        }
        ExpectOnlyWholeRecords(handed, false);
        EXPECT_EQ(AreaSlot(trace), RESERVATION_SLOTS) << "the dead writer's slot was not freed";

        // The area goes on as before.
        WriteText(Text(9999));
        std::vector<uint8_t> copy = Copy();
        std::vector<DecodedRecord> after = DecodeStda(copy);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].payload, Text(9999));
        FacilityStatus status = Status();
        ExpectExactCounts(status);
        EXPECT_EQ(status.areaRecords, 0u);
        DetachTraceBuffer(trace);
        ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    }
}

TEST_F(AreaReservation, AWrapWaitsForTheRunOfAWriterStillCopyingAndLeavesItWhole)
{
    Define(FACILITY_MIN_STDA_SIZE);
    for (uint32_t k = 0; k < 20; k++) {
        WriteText(Text(k));
    }
    ReservingChild child;
    StartReserving(child, TRACE_RECORD_HEADER_SIZE + 10, true);
    uint32_t slot = AreaSlot(trace);
    ASSERT_NE(slot, RESERVATION_SLOTS);

    // Another writer wraps the area over the run: it has to wait for the commit.
    std::atomic<int> failures{0};
    std::thread wrapper([&failures] {
        FacilityAttachment attachment{};
        for (uint32_t k = 0; k < 600; k++) {
            std::string text = Text(1000 + k);
            if (WriteUserEvent(attachment, 0, 0, text.data(), text.size()) != FACILITY_OK) {
                failures++;
            }
        }
        DetachTraceBuffer(attachment);
    });
    // It sleeps on the slot's word once it found the run in its way.
    uint32_t* word = &TraceBufferControl(trace)->reservations.blocks[slot];
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool waiting = false;
    do {
        waiting = (__atomic_load_n(word, __ATOMIC_ACQUIRE) & RESERVATION_WAITED) != 0;
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (!waiting && now.tv_sec - start.tv_sec < 20);
    EXPECT_TRUE(waiting) << "the wrapping writer did not wait for the run";
    Release(child);
    wrapper.join();
    EXPECT_EQ(failures.load(), 0);

    std::vector<uint8_t> copy = Copy();
    std::vector<DecodedRecord> records = DecodeStda(copy);
    ExpectCopyAccounts(copy, records);
    ExpectOnlyWholeRecords(records, true);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().payload, Text(1599));
    FacilityStatus status = Status();
    ExpectExactCounts(status);
    EXPECT_EQ(status.repairs, 0u);
}

TEST_F(AreaReservation, AStalledRunMakesTheCopyAndTheWrapGiveUpNamingItsWriterAndLosesNothing)
{
    Define(FACILITY_MIN_STDA_SIZE);
    for (uint32_t k = 0; k < 20; k++) {
        WriteText(Text(k));
    }
    ReservingChild child;
    StartReserving(child, 0, true);

    std::vector<uint8_t> destination(STDA_MAX_SIZE);
    EXPECT_EQ(CopyTraceArea(trace, destination.data(), destination.size()), FACILITY_LOCK_HELD);
    EXPECT_EQ(trace.lockHolderProcess, static_cast<uint32_t>(child.pid));
    // Texts until one would cover the run: that write gives up and writes nothing.
    FacilityResult result = FACILITY_OK;
    uint32_t written = WriteTextsUntilRefused(trace, &result);
    EXPECT_EQ(result, FACILITY_LOCK_HELD);
    EXPECT_EQ(trace.lockHolderProcess, static_cast<uint32_t>(child.pid));
    EXPECT_EQ(Status().recordsWritten, 20 + RUN_RECORDS + written);

    Release(child);
    std::vector<uint8_t> copy = Copy();
    std::vector<DecodedRecord> records = DecodeStda(copy);
    ExpectCopyAccounts(copy, records);
    ExpectOnlyWholeRecords(records, true);
    FacilityStatus status = Status();
    ExpectExactCounts(status);
    EXPECT_EQ(status.repairs, 0u);
    EXPECT_EQ(status.recordsOverwritten, status.recordsWritten - records.size());
}

TEST_F(AreaReservation, AfterAResetNoRecordIsPlacedOverARunAWriterStillCopies)
{
    Define(FACILITY_MIN_STDA_SIZE);
    for (uint32_t k = 0; k < 3; k++) {
        WriteText(Text(k));
    }
    // A run whose writer dies, then one whose writer is stopped until released.
    {
        ReservingChild dead;
        StartReserving(dead, 0, false);
        ASSERT_EQ(WaitChild(dead.pid), 0);
        dead.pid = -1;
    }
    ReservingChild stalled;
    StartReserving(stalled, 0, true);

    // The copy resets the area for the dead run, and then gives up on the stalled one.
    std::vector<uint8_t> destination(STDA_MAX_SIZE);
    EXPECT_EQ(CopyTraceArea(trace, destination.data(), destination.size()), FACILITY_LOCK_HELD);
    FacilityStatus status = Status();
    EXPECT_EQ(status.repairs, 1u);
    EXPECT_EQ(status.areaRecords, 0u);
    // The stalled run now lies in free room: the texts stop short of it.
    FacilityResult result = FACILITY_OK;
    uint32_t written = WriteTextsUntilRefused(trace, &result);
    EXPECT_EQ(result, FACILITY_LOCK_HELD);
    EXPECT_EQ(trace.lockHolderProcess, static_cast<uint32_t>(stalled.pid));
    EXPECT_GT(written, 0u);
    // Stopped before the run, not only once a wrap came round to it: nothing more was lost.
    EXPECT_EQ(Status().recordsOverwritten, 3 + 2 * RUN_RECORDS);

    Release(stalled);
    for (uint32_t k = 0; k < 5; k++) {
        WriteText(Text(2000 + k));
    }
    std::vector<uint8_t> copy = Copy();
    std::vector<DecodedRecord> records = DecodeStda(copy);
    ExpectCopyAccounts(copy, records);
    ExpectOnlyWholeRecords(records, false);
    EXPECT_EQ(records.size(), written + 5);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().payload, Text(2004));
    ExpectExactCounts(Status());
}

// For the tests that ThreadSanitizer checks: the threads share one mapping of the buffer (it
// tells races apart by address, so a mapping of each thread's own would hide them), borrowed
// from `owner`, through which nothing is written. The test's own attachment borrows it too.
struct SharedMapping {
    FacilityAttachment owner{};
    FacilityAttachment& trace;
    explicit SharedMapping(FacilityAttachment& testAttachment) : trace(testAttachment)
    {
        EXPECT_EQ(AttachTraceBuffer(owner), FACILITY_OK);
        BorrowTraceBufferAttachment(owner, trace);
    }
    ~SharedMapping()
    {
        DetachTraceBuffer(trace);
        DetachTraceBuffer(owner);
    }
    SharedMapping(const SharedMapping&) = delete;
    SharedMapping& operator=(const SharedMapping&) = delete;
};

// Under ThreadSanitizer: the writer's last act on its run is the commit, so only the commit
// (a release of the slot, which the copy acquires) can order its copying before the copy's
// reading; the thread then stays, so that no later lock of its own orders it instead.
TEST_F(AreaReservation, TheCommitAloneOrdersAWritersRunBeforeTheCopyThatHandsItOver)
{
    Define();
    SharedMapping shared(trace);
    std::atomic<bool> written{false};
    std::promise<void> copied;
    std::future<void> copiedSeen = copied.get_future();
    std::thread writer([&written, &copiedSeen, &shared] {
        FacilityAttachment attachment{};
        BorrowTraceBufferAttachment(shared.owner, attachment);
        std::vector<uint8_t> run = RunRecords(0);
        FacilityResult result = WriteTraceRecords(attachment, run.data(), run.size());
        written.store(result == FACILITY_OK, std::memory_order_relaxed);
        copiedSeen.wait();
        DetachTraceBuffer(attachment);
    });
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        sched_yield();
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (!written.load(std::memory_order_relaxed) && now.tv_sec - start.tv_sec < 20);
    EXPECT_TRUE(written.load(std::memory_order_relaxed));
    std::vector<uint8_t> copy = Copy();
    copied.set_value();
    writer.join();
    std::vector<DecodedRecord> records = DecodeStda(copy);
    ExpectOnlyWholeRecords(records, true);
    EXPECT_EQ(records.size(), RUN_RECORDS);
}

// The payload of a racing writer's record: who, its count, then filler from both.
struct RacePayload {
    uint32_t writer;
    uint32_t counter;
};

uint8_t RaceFiller(uint32_t writer, uint32_t counter, size_t k)
{
    return static_cast<uint8_t>(writer * 13 + counter * 5 + k);
}

TEST_F(AreaReservation, CopiesRacingWritersHoldWholeRecordsAndEveryGapIsCounted)
{
    Define(FACILITY_MIN_STDA_SIZE);
    SharedMapping shared(trace);
    constexpr uint32_t WRITERS = 4;
    constexpr uint32_t BATCHES = 20000;
    std::atomic<int> failures{0};
    std::atomic<uint32_t> finished{0};
    std::vector<std::thread> writers;
    for (uint32_t w = 0; w < WRITERS; w++) {
        writers.emplace_back([w, &failures, &finished, &shared] {
            FacilityAttachment attachment{};
            BorrowTraceBufferAttachment(shared.owner, attachment);
            std::vector<uint8_t> batch;
            for (uint32_t b = 0, counter = 0; b < BATCHES; b++) {
                batch.clear();
                // 1 to 6 records of 8 ... about 2000 bytes of filler: runs of every length.
                for (uint32_t r = 0; r <= b % 6; r++, counter++) {
                    size_t filler = 8 + (counter * 397) % 2000;
                    TraceRecordHeader header;
                    memset(&header, 0, sizeof header);
                    header.size = static_cast<uint16_t>(sizeof header + sizeof(RacePayload) +
                                                        filler);
                    header.kind = RECORD_KIND_USER;
                    RacePayload identity{w, counter};
                    size_t at = batch.size();
                    batch.resize(at + header.size);
                    memcpy(batch.data() + at, &header, sizeof header);
                    memcpy(batch.data() + at + sizeof header, &identity, sizeof identity);
                    for (size_t k = 0; k < filler; k++) {
                        batch[at + sizeof header + sizeof identity + k] = RaceFiller(w, counter, k);
                    }
                }
                if (WriteTraceRecords(attachment, batch.data(), batch.size()) != FACILITY_OK) {
                    failures++;
                }
            }
            DetachTraceBuffer(attachment);
            finished++;
        });
    }
    uint64_t handed = 0;
    auto checkCopy = [&handed](const std::vector<uint8_t>& copy) {
        std::vector<DecodedRecord> records = DecodeStda(copy);
        ExpectCopyAccounts(copy, records);
        for (const DecodedRecord& record : records) {
            RacePayload identity;
            ASSERT_GE(record.payload.size(), sizeof identity);
            memcpy(&identity, record.payload.data(), sizeof identity);
            for (size_t k = sizeof identity; k < record.payload.size(); k++) {
                ASSERT_EQ(static_cast<uint8_t>(record.payload[k]),
                          RaceFiller(identity.writer, identity.counter, k - sizeof identity))
                    << "record " << record.header.sequence << " was handed over half written";
            }
        }
        handed += records.size();
    };
    uint32_t copies = 0;
    while (finished.load() < WRITERS && !HasFailure()) {
        checkCopy(Copy());
        copies++;
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    checkCopy(Copy());
    EXPECT_EQ(failures.load(), 0);
    FacilityStatus status = Status();
    ExpectExactCounts(status);
    EXPECT_EQ(status.recordsCopied, handed);
    EXPECT_EQ(status.areaRecords, 0u);
    EXPECT_EQ(status.repairs, 0u);
    EXPECT_EQ(AreaSlot(trace), RESERVATION_SLOTS);
    EXPECT_GT(copies, 0u);
}

} // namespace
