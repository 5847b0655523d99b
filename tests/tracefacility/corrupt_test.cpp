// Shared memory that breaks the layout: the copy refuses it and writes nothing, the writer
// repairs it, and in both cases the records lost are accounted for.
#include "tests/tracefacility/buffertest.h"

#include "tracefacility/internal/layout.h"

#include <algorithm>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// One 16-bit field of the shared STDA header set to a value that breaks the layout of the
// default-sized STDA (start 64, end 64547).
struct BrokenField {
    // Shown with a failure, to tell which entry of the table was being tried.
    const char* name;
    size_t offset;
    uint16_t value;
};

// Each entry breaks one field and leaves the others alone, so some values are wrong only beside
// the rest. An end of 30000 would suit a smaller STDA but not this one, and 90 lies inside the
// area but is not 69, where the oldest record of an unwrapped area begins. 64548 is the first
// offset past the last valid one.
const BrokenField BROKEN_FIELDS[] = {
    {"next-write past end", offsetof(StdaHeader, nextWrite), 64548},
    {"next-write at the top", offsetof(StdaHeader, nextWrite), 65535},
    {"next-write before start", offsetof(StdaHeader, nextWrite), 10},
    {"start past next-write", offsetof(StdaHeader, start), 2000},
    {"start inside the header", offsetof(StdaHeader, start), 8},
    {"end at 64548", offsetof(StdaHeader, end), 64548},
    {"end at the top", offsetof(StdaHeader, end), 65535},
    {"end below 100", offsetof(StdaHeader, end), 99},
    {"end 0", offsetof(StdaHeader, end), 0},
    {"end short of the object", offsetof(StdaHeader, end), 30000},
    {"oldest record past end", offsetof(StdaHeader, oldestRecord), 64600},
    {"oldest record before start", offsetof(StdaHeader, oldestRecord), 20},
    {"oldest record inside the records", offsetof(StdaHeader, oldestRecord), 90},
    {"wrap end without a wrap", offsetof(StdaHeader, wrapEnd), 500},
    {"wrap end past end", offsetof(StdaHeader, wrapEnd), 65000},
    {"header size", offsetof(StdaHeader, headerSize), 32},
    {"unknown flag", offsetof(StdaHeader, flags), 0x8000},
};

void Break(const FacilityAttachment& trace, const BrokenField& field)
{
    // Writes straight into the shared memory, past the facility and its lock, so the trace must be
    // attached and no other writer active.
    memcpy(TraceBufferStda(trace) + field.offset, &field.value, sizeof field.value);
}

using FacilityCorrupt = SystemTraceBufferTest;

TEST_F(FacilityCorrupt, TheCopyRefusesBrokenOffsetsWritesNothingAndTheNextCopyCountsTheLoss)
{
    for (const BrokenField& field : BROKEN_FIELDS) {
        SCOPED_TRACE(field.name);
        // A fresh buffer for each field keeps the counts exact: sequences start at 0 and one
        // repair is expected per case.
        Define();
        WriteText("lost 0");
        WriteText("lost 1");
        WriteText("lost 2");
        Break(trace, field);

        // Room for the copy and a guard behind it; none of it may change.
        std::vector<uint8_t> destination(STDA_MAX_SIZE + 4096, 0xA5);
        // The size passed leaves out the 4096 guard bytes, so a copy running too far would change
        // them without leaving the vector.
        EXPECT_EQ(CopyTraceArea(trace, destination.data(), STDA_MAX_SIZE), FACILITY_CORRUPT);
        EXPECT_EQ(destination, std::vector<uint8_t>(STDA_MAX_SIZE + 4096, 0xA5));

        std::vector<uint8_t> copy = Copy();
        StdaHeader header = HeaderOf(copy);
        EXPECT_EQ(header.start, 64u);
        EXPECT_EQ(header.end, STDA_MAX_SIZE - 1);
        EXPECT_EQ(header.nextWrite, 69u);
        EXPECT_TRUE(DecodeStda(copy).empty());
        // The lost records are counted, not forgotten: 0 records in the copy plus 3 overwritten
        // equals the 3 sequence numbers it spans.
        EXPECT_EQ(header.overwritten, 3u);
        EXPECT_EQ(header.nextSequence - header.firstSequence, 3u);

        WriteText("kept");
        std::vector<DecodedRecord> records = DecodeStda(Copy());
        ASSERT_EQ(records.size(), 1u);
        // Numbers of lost records are not used again: they had 0 ... 2, so the next one is 3.
        EXPECT_EQ(records[0].header.sequence, 3u);
        EXPECT_EQ(Status().repairs, 1u);
        DetachTraceBuffer(trace);
        ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    }
}

// Here a writer, not a copy, is the first to meet the broken field. It must put the area in order
// and then still place its own record, so the copy afterwards succeeds at once.
TEST_F(FacilityCorrupt, AWriterRepairsBrokenOffsetsInsteadOfWritingOutsideTheArea)
{
    for (const BrokenField& field : BROKEN_FIELDS) {
        SCOPED_TRACE(field.name);
        Define();
        WriteText("lost 0");
        WriteText("lost 1");
        Break(trace, field);

        WriteText("new");
        // A write behind end would land in the rest of the object, which holds nothing but the
        // ring of trace blocks that no one fills without a synchronous reader.
        const uint8_t* behind = TraceBufferStda(trace) + STDA_MAX_SIZE;
        const uint8_t* objectEnd = static_cast<const uint8_t*>(trace.mapping) + trace.mappingSize;
        // As many zeros as there are bytes means that nothing was written there.
        EXPECT_EQ(std::count(behind, objectEnd, 0), objectEnd - behind);
        std::vector<uint8_t> copy = Copy();
        StdaHeader header = HeaderOf(copy);
        std::vector<DecodedRecord> records = DecodeStda(copy);
        ASSERT_EQ(records.size(), 1u);
        // Offset 69 is the first place behind the mark, which shows that the record went into an
        // area started afresh rather than behind the old ones.
        EXPECT_EQ(records[0].offset, 69u);
        EXPECT_EQ(records[0].payload, "new");
        EXPECT_EQ(records[0].header.sequence, 2u);
        EXPECT_EQ(header.overwritten, 2u);
        EXPECT_EQ(header.firstSequence, 0u);
        // The span 0 ... 3 covers the two records lost and the one kept: 2 + 1 = 3.
        EXPECT_EQ(header.nextSequence, 3u);
        FacilityStatus status = Status();
        EXPECT_EQ(status.repairs, 1u);
        EXPECT_EQ(status.recordsOverwritten, 2u);
        DetachTraceBuffer(trace);
        ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    }
}

// After a wrap, a writer makes room by stepping over the oldest records, led by the size stored in
// each. The test falsifies the size that the next write has to read and expects a repair instead
// of a walk along it.
TEST_F(FacilityCorrupt, ABrokenRecordInThePartBeforeTheWrapIsNotFollowed)
{
    // If followed, a size of 0 would never get past the record, 5 would land inside its header,
    // and 9000 would skip over many good records.
    const struct {
        const char* name;
        uint16_t size;
    } brokenSizes[] = {{"size 0", 0}, {"shorter than a header", 5}, {"longer than any", 9000}};
    for (const auto& broken : brokenSizes) {
        SCOPED_TRACE(broken.name);
        Define(FACILITY_MIN_STDA_SIZE);
        std::string text(64, 'r');
        // Past the first wrap, with records from before it left.
        uint64_t written = 0;
        // Attached explicitly, because the loop reads the shared header before its first write.
        ASSERT_EQ(AttachTraceBuffer(trace), FACILITY_OK);
        const StdaHeader* shared = TraceBufferStdaHeader(trace);
        const size_t recordSize = TRACE_RECORD_HEADER_SIZE + text.size();
        // Writes on until the area has wrapped and the gap before the oldest record is smaller
        // than one record, so the next write must discard that record. Should the oldest record
        // lie below next-write, the difference is negative and becomes a huge size_t, which keeps
        // the loop going.
        while ((shared->flags & STDA_FLAG_WRAPPED) == 0 || shared->wrapEnd == 0 ||
               static_cast<size_t>(shared->oldestRecord - shared->nextWrite) >= recordSize) {
            WriteText(text);
            written++;
            // Ends the test if the state is never reached, instead of looping forever.
            ASSERT_LT(written, 10000u);
        }
        // The next record covers the oldest one, whose size now lies.
        memcpy(TraceBufferStda(trace) + shared->oldestRecord, &broken.size, sizeof broken.size);
        WriteText(text);
        written++;
        std::vector<uint8_t> copy = Copy();
        StdaHeader header = HeaderOf(copy);
        std::vector<DecodedRecord> records = DecodeStda(copy);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].header.sequence, written - 1);
        // The repair gives up all earlier records. With 200 written, for example, the last has
        // sequence 199 and the 199 before it count as overwritten.
        EXPECT_EQ(header.overwritten, written - 1);
        EXPECT_EQ(Status().repairs, 1u);
        DetachTraceBuffer(trace);
        ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    }
}

// A slot left in the reservation table that names the area, as another process may leave it.
struct HostileAreaSlot {
    const char* name;
    // Stored in the table's separate array of block words, not in the slot itself.
    uint32_t word;   // the slot's block word
    // Has 32 bits, although the offsets in the STDA header have 16, so a slot can name places far
    // outside the area.
    uint32_t offset; // of its run in the STDA
    uint32_t bytes;
    uint32_t records;
    bool selfTid;    // naming this thread, otherwise a thread id no thread can have
    bool overRecords; // its run lies over the area's records: they cannot be trusted
};

// Two entries aim at sums that overflow 32 bits: 0xFFFFFFF0 + 100 comes out as 84 and 69 +
// 0xFFFFFFF0 as 53, both of which look like ends inside the STDA. A check that simply adds offset
// and bytes would accept them.
const HostileAreaSlot HOSTILE_AREA_SLOTS[] = {
    {"a run past the end", RESERVATION_AREA, STDA_MAX_SIZE - 10, 100, 1, false, false},
    {"a run at the top of the offsets", RESERVATION_AREA, 0xFFFFFFF0u, 100, 1, false, false},
    {"a run inside the header", RESERVATION_AREA, 10, 100, 1, false, false},
    {"a run of no records", RESERVATION_AREA, 69, 100, 0, false, false},
    {"a run of too many bytes", RESERVATION_AREA, 69, 0xFFFFFFF0u, 1, false, false},
    {"a run shorter than a record", RESERVATION_AREA, 69, 10, 1, false, false},
    {"a run over the records, its writer gone", RESERVATION_AREA, 69, 60, 1, false, true},
    {"a run over the records, waited for, its writer gone",
     RESERVATION_AREA | RESERVATION_WAITED, 69, 60, 1, false, true},
    {"a run over the records naming this thread", RESERVATION_AREA, 100, 60, 2, true, true},
};

// Plants one false reservation among good records, then writes and copies. Whatever the slot
// claims, the copy must finish, free the slot and account for the four records written.
TEST_F(FacilityCorrupt, HostileAreaSlotsAreFreedAndTheCopyHandsOverOnlyRecordsWithExactCounts)
{
    for (const HostileAreaSlot& hostile : HOSTILE_AREA_SLOTS) {
        SCOPED_TRACE(hostile.name);
        Define();
        WriteText("old 0");
        WriteText("old 1");
        WriteText("old 2");
        ReservationTable& table = TraceBufferControl(trace)->reservations;
        constexpr uint32_t slot = 5;
        table.slots[slot].tid = hostile.selfTid ? static_cast<uint32_t>(syscall(SYS_gettid))
                                                : 0x3FFFFFFF;
        table.slots[slot].offset = hostile.offset;
        table.slots[slot].bytes = hostile.bytes;
        table.slots[slot].records = hostile.records;
        table.slots[slot].firstSequence = 1;
        table.slots[slot].startTime = 0;
        // Set last, since this word marks the slot as taken; 0 means free, which the check further
        // down relies on.
        table.blocks[slot] = hostile.word;

        WriteText("new");
        std::vector<uint8_t> copy = Copy();
        StdaHeader header = HeaderOf(copy);
        std::vector<DecodedRecord> records = DecodeStda(copy);
        // Four records were written, and each must be either in the copy or counted as
        // overwritten: 4 + 0 when the run can be dismissed, 0 + 4 when it lies over the records.
        EXPECT_EQ(records.size() + header.overwritten, 4u);
        EXPECT_EQ(header.nextSequence - header.firstSequence, 4u);
        if (hostile.overRecords) {
            EXPECT_TRUE(records.empty());
            EXPECT_EQ(Status().repairs, 1u);
        } else {
            ASSERT_EQ(records.size(), 4u);
            EXPECT_EQ(records[3].payload, "new");
            EXPECT_EQ(Status().repairs, 0u);
        }
        EXPECT_EQ(table.blocks[slot], 0u) << "the slot was not freed";

        WriteText("after");
        records = DecodeStda(Copy());
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].payload, "after");
        FacilityStatus status = Status();
        // Holds for the buffer's whole life: a record has been copied, lost or is still in the
        // area. After a repair here that is 5 = 1 + 4 + 0.
        EXPECT_EQ(status.recordsWritten,
                  status.recordsCopied + status.recordsOverwritten + status.areaRecords);
        DetachTraceBuffer(trace);
        ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    }
}

// Without a free slot a writer cannot reserve a run to fill outside the lock. The batch must then
// still go in complete and in order, with no record dropped and no repair.
TEST_F(FacilityCorrupt, WithEverySlotTakenABatchIsPlacedWholeUnderTheLock)
{
    Define();
    ASSERT_EQ(AttachTraceBuffer(trace), FACILITY_OK);
    // Slots that name a block, which nothing frees while no reader is registered.
    ReservationTable& table = TraceBufferControl(trace)->reservations;
    for (uint32_t k = 0; k < RESERVATION_SLOTS; k++) {
        table.slots[k].tid = 0x3FFFFFFF;
        table.blocks[k] = 1;
    }
    std::vector<uint8_t> batch;
    for (uint32_t r = 0; r < 3; r++) {
        // Payloads of 10, 30 and 50 bytes made of x, y and z, so that a record cut short, swapped
        // or misplaced shows up.
        std::string payload(10 + 20 * r, static_cast<char>('x' + r));
        TraceRecordHeader header{};
        // The size counts the header too. The sequence stays 0 here; the facility assigns it, as
        // the numbers 0 ... 5 checked below show.
        header.size = static_cast<uint16_t>(sizeof header + payload.size());
        header.kind = RECORD_KIND_USER;
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&header);
        batch.insert(batch.end(), bytes, bytes + sizeof header);
        batch.insert(batch.end(), payload.begin(), payload.end());
    }
    // The second round shows that the first one released the lock and that this path works
    // repeatedly.
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(WriteTraceRecords(trace, batch.data(), batch.size()), FACILITY_OK);
    }
    std::vector<DecodedRecord> records = DecodeStda(Copy());
    ASSERT_EQ(records.size(), 6u);
    for (uint32_t k = 0; k < 6; k++) {
        EXPECT_EQ(records[k].payload, std::string(10 + 20 * (k % 3), static_cast<char>('x' + k % 3)));
        EXPECT_EQ(records[k].header.sequence, k);
    }
    // A full table is an ordinary state, not damage, so it must not set off a repair.
    EXPECT_EQ(Status().repairs, 0u);
}

} // namespace
