// Several records under one hold of the lock: in order, numbered and stamped like single writes,
// into the area or the filling block, and a malformed batch refused whole.
#include "tests/tracefacility/buffertest.h"

#include <cstring>

namespace {

// Appends one record with the caller's part of the header filled in.
void AddRecord(std::vector<uint8_t>& batch, uint8_t kind, uint16_t major, const std::string& text,
               uint16_t declaredSize = 0)
{
    TraceRecordHeader header;
    memset(&header, 0xEE, sizeof header); // the facility must fill in the rest
    // A declaredSize other than 0 changes only the size field, while the bytes appended below stay
    // those of the real text. That mismatch is how the malformed batches are made; 0 means the
    // true size, header included.
    header.size = declaredSize != 0 ? declaredSize
                                    : static_cast<uint16_t>(TRACE_RECORD_HEADER_SIZE + text.size());
    header.kind = kind;
    header.major = major;
    // The minor number is tied to the major so that a reader of the record can check both from one
    // value, for example 10 and 11.
    header.minor = static_cast<uint16_t>(major + 1);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&header);
    batch.insert(batch.end(), bytes, bytes + sizeof header);
    batch.insert(batch.end(), text.begin(), text.end());
}

// Expects the text "single" written on its own, followed by the batch of ThreeRecords, numbered
// without a gap from `firstSequence`. It serves the area and the block alike, since both decode to
// the same record type.
void ExpectBatchRecords(const std::vector<DecodedRecord>& records, uint64_t firstSequence)
{
    // This also guards the indexing of `texts` below, which has four entries. A failure leaves
    // only this function, and the calling test goes on.
    ASSERT_EQ(records.size(), 4u);
    const char* texts[] = {"single", "one", "", "three"};
    for (size_t i = 0; i < records.size(); i++) {
        SCOPED_TRACE(i);
        uint64_t sequence = records[i].header.sequence;
        uint16_t minor = records[i].header.minor;
        uint32_t pid = records[i].header.pid;
        uint32_t tid = records[i].header.tid;
        uint16_t cpu = records[i].header.cpu;
        uint16_t reserved = records[i].header.reserved;
        uint8_t flags = records[i].header.flags;
        EXPECT_EQ(records[i].payload, texts[i]);
        EXPECT_EQ(sequence, firstSequence + i);
        EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
        EXPECT_EQ(tid, static_cast<uint32_t>(gettid())) << "one thread wrote them all";
        // AddRecord filled the header with 0xEE bytes, so this value would mean that the caller's
        // filler came through instead of the number the facility puts there.
        EXPECT_NE(cpu, 0xEEEEu);
        EXPECT_EQ(reserved, 0u);
        EXPECT_EQ(flags, 0u);
        // Record 0 came from WriteText and not from AddRecord, so the minor rule does not apply to
        // it, and it has no predecessor to compare stamps with. Equal stamps pass; only a step
        // backwards in time fails.
        if (i > 0) {
            EXPECT_EQ(minor, records[i].header.major + 1u);
            EXPECT_GE(records[i].header.timestamp, records[i - 1].header.timestamp);
        }
    }
    // The kind is the caller's and has to survive the write, even on a record that has no payload.
    EXPECT_EQ(records[2].header.kind, RECORD_KIND_LOSS);
}

// The middle record is a bare header with no payload, the smallest record possible, and differs in
// kind from its neighbours. ExpectBatchRecords depends on these texts and this order.
std::vector<uint8_t> ThreeRecords()
{
    std::vector<uint8_t> batch;
    AddRecord(batch, RECORD_KIND_USER, 10, "one");
    AddRecord(batch, RECORD_KIND_LOSS, 20, "");
    AddRecord(batch, RECORD_KIND_USER, 30, "three");
    return batch;
}

using BatchWrite = SynchronousReaderTest;

// With no reader registered the records stay in the area, where a copy finds them. The single
// write takes number 0 and the batch 1 to 3, which gives the four records counted at the end.
TEST_F(BatchWrite, RecordsGoIntoTheAreaInOrderAfterASingleWrite)
{
    Define();
    WriteText("single");
    std::vector<uint8_t> batch = ThreeRecords();
    ASSERT_EQ(WriteTraceRecords(trace, batch.data(), batch.size()), FACILITY_OK);
    ExpectBatchRecords(DecodeStda(Copy()), 0);
    EXPECT_EQ(Status().recordsWritten, 4u);
}

TEST_F(BatchWrite, WithAReaderTheRecordsGoIntoTheFillingBlock)
{
    DefineRing(4, 60000);
    // The reader has to be registered before the first write, so that "single" lands in the same
    // block as the batch and the block's records start at number 0.
    Register();
    WriteText("single");
    std::vector<uint8_t> batch = ThreeRecords();
    ASSERT_EQ(WriteTraceRecords(trace, batch.data(), batch.size()), FACILITY_OK);
    ExpectBatchRecords(DecodeBlock(TakeBlock(true)), 0);
}

// In the cases the first record is well formed and the defect comes after it, so a writer that
// stored records while still checking the batch would leave "first" behind and show up in the
// counts.
TEST_F(BatchWrite, AMalformedBatchIsRefusedWholeAndTakesNoNumbers)
{
    Define();
    struct Case {
        const char* what;
        uint16_t declaredSize; // of the second record
        size_t cut;            // bytes left off the end of the batch
        size_t extra;          // bytes put behind its last record
    };
    const Case cases[] = {
        {"a size below the header", TRACE_RECORD_HEADER_SIZE - 1, 0, 0},
        {"a size beyond the batch", TRACE_RECORD_HEADER_SIZE + 100, 0, 0},
        {"a size above the largest record", TRACE_RECORD_MAX_SIZE + 1, 0, 0},
        {"the batch cut short", 0, 1, 0},
        {"part of a header behind the records", 0, 0, TRACE_RECORD_HEADER_SIZE - 1},
        {"a few bytes left over behind the records", 0, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> batch;
        AddRecord(batch, RECORD_KIND_USER, 1, "first");
        AddRecord(batch, RECORD_KIND_USER, 2, "second", c.declaredSize);
        // The cut comes off the payload of "second": with 1 byte gone, its header still claims six
        // bytes of text where five are left. The extra bytes go behind whole records, too few to
        // make up another header.
        batch.resize(batch.size() - c.cut);
        batch.insert(batch.end(), c.extra, 0x40);
        EXPECT_EQ(WriteTraceRecords(trace, batch.data(), batch.size()), FACILITY_BAD_ARGUMENT);
    }
    // An empty batch is not malformed: a null pointer with length 0 succeeds and writes nothing,
    // as the count below confirms.
    EXPECT_EQ(WriteTraceRecords(trace, nullptr, 0), FACILITY_OK);
    EXPECT_EQ(Status().recordsWritten, 0u);
    // The next good record gets number 0, which shows that the refused batches used up no sequence
    // numbers. A reader would otherwise take the gap for lost records.
    WriteText("after");
    std::vector<DecodedRecord> records = DecodeStda(Copy());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].header.sequence, 0u);
}

// The area that batches leave, wrapping many times over records of many sizes, is the area
// that the same records written one at a time leave: the same records at the same offsets,
// with the same numbers, the same skipped and the same counts, copy by copy.
TEST_F(BatchWrite, BatchesWrapTheAreaExactlyAsSingleWritesDo)
{
    struct Copied {
        StdaHeader header;
        std::vector<DecodedRecord> records;
    };
    // Runs one fixed workload either as batches or as single writes and returns what each copy
    // held. Sizes, texts and copy points depend only on the round and the counter, and each run
    // defines and removes its own buffer, so the two results can be compared field by field.
    auto run = [this](bool batched) {
        std::vector<Copied> copies;
        Define(FACILITY_MIN_STDA_SIZE);
        uint32_t counter = 0;
        for (int round = 0; round < 60; round++) {
            std::vector<uint8_t> batch;
            std::vector<std::string> texts;
            // Rounds hold 1 to 23 records, and the counter runs on across rounds, which makes 657
            // records in a run.
            for (int k = 0; k < 1 + round % 23; k++, counter++) {
                // The number at the end makes each payload unique, and the filler varies its
                // length. Counter 20 gives 740 % 700 = 40 letters "u" followed by "20"; counter 0
                // gives just "0".
                texts.push_back(std::string(counter * 37 % 700, static_cast<char>('a' + counter % 26)) +
                                std::to_string(counter));
                AddRecord(batch, RECORD_KIND_USER, static_cast<uint16_t>(counter), texts.back());
            }
            if (batched) {
                EXPECT_EQ(WriteTraceRecords(trace, batch.data(), batch.size()), FACILITY_OK);
            } else {
                for (size_t k = 0; k < texts.size(); k++) {
                    // The counter has already moved past this round, so the record's own number is
                    // worked out backwards. After round 2 it stands at 6 with three texts, which
                    // gives majors 3, 4 and 5, the same that AddRecord put into the batch.
                    uint16_t major = static_cast<uint16_t>(counter - texts.size() + k);
                    EXPECT_EQ(WriteTraceRecord(trace, RECORD_KIND_USER, major,
                                               static_cast<uint16_t>(major + 1), texts[k].data(),
                                               texts[k].size()),
                              FACILITY_OK);
                }
            }
            // Copies are taken after rounds 12, 25, 38 and 51. With the one after the loop, each
            // run returns five.
            if (round % 13 == 12) {
                std::vector<uint8_t> copy = Copy();
                copies.push_back(Copied{HeaderOf(copy), DecodeStda(copy)});
            }
        }
        std::vector<uint8_t> copy = Copy();
        copies.push_back(Copied{HeaderOf(copy), DecodeStda(copy)});
        FacilityStatus status = Status();
        EXPECT_EQ(status.recordsWritten, counter);
        EXPECT_EQ(status.recordsWritten,
                  status.recordsCopied + status.recordsOverwritten + status.areaRecords);
        // The buffer has to go before the next run, which must start again with an empty area and
        // number 0 for its positions and numbers to match.
        DetachTraceBuffer(trace);
        EXPECT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
        return copies;
    };
    std::vector<Copied> single = run(false);
    std::vector<Copied> batched = run(true);
    ASSERT_EQ(single.size(), batched.size());
    for (size_t c = 0; c < single.size(); c++) {
        SCOPED_TRACE("copy " + std::to_string(c));
        const StdaHeader& a = single[c].header;
        const StdaHeader& b = batched[c].header;
        // Equal positions mean that a batch leaves the same unused room at the wrap and drops the
        // same old records as single writes do. Equal contents alone would not show that.
        EXPECT_EQ(a.nextWrite, b.nextWrite);
        EXPECT_EQ(a.oldestRecord, b.oldestRecord);
        EXPECT_EQ(a.wrapEnd, b.wrapEnd);
        EXPECT_EQ(a.flags, b.flags);
        EXPECT_EQ(a.overwritten, b.overwritten);
        EXPECT_EQ(a.firstSequence, b.firstSequence);
        EXPECT_EQ(a.nextSequence, b.nextSequence);
        // Without overwritten records, the comparison would say nothing about wrapping.
        EXPECT_GT(a.overwritten, 0u) << "the copies come after the area wrapped";
        ASSERT_EQ(single[c].records.size(), batched[c].records.size());
        EXPECT_TRUE(AreSequencesConsecutive(batched[c].records));
        // Time stamps and processor numbers are left out of the comparison, because they may
        // differ between two runs.
        for (size_t k = 0; k < single[c].records.size(); k++) {
            const DecodedRecord& x = single[c].records[k];
            const DecodedRecord& y = batched[c].records[k];
            EXPECT_EQ(x.offset, y.offset) << k;
            EXPECT_EQ(x.header.sequence, y.header.sequence) << k;
            EXPECT_EQ(x.header.major, y.header.major) << k;
            EXPECT_EQ(x.header.minor, y.header.minor) << k;
            EXPECT_EQ(x.payload, y.payload) << k;
            EXPECT_EQ(y.header.pid, static_cast<uint32_t>(getpid())) << k;
            EXPECT_EQ(y.header.flags, 0u) << k;
        }
    }
}

} // namespace

// Each write notes where its records went: into the area, or which block holds its last record
// (by the block's first sequence number) and the room left behind it; a model of the blocks
// filling gives the same after every write, whether the write was reserved (it fits the filling
// block), placed record by record across a block's end, or a single record.
TEST_F(BatchWrite, EachWriteNotesWhereItsRecordsWent)
{
    Define();
    std::vector<uint8_t> batch = ThreeRecords();
    ASSERT_EQ(WriteTraceRecords(trace, batch.data(), batch.size()), FACILITY_OK);
    EXPECT_FALSE(trace.lastWrite.toBlocks);
    // The first part needs a buffer without a reader, so it is removed and the attachment dropped
    // before the ring is defined.
    ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    DetachTraceBuffer(trace);

    DefineRing(8, 60000);
    Register();
    struct Case {
        const char* what;
        bool single;                    // one WriteTraceRecord; otherwise one batch
        std::vector<uint16_t> payloads; // records of these payload sizes; 0: records that fill
                                        // the model's block to its last byte
    };
    // The order of the cases matters, because the model's state carries over from one to the next.
    // The single record of 50 bytes meets a fresh block only because the case before it filled the
    // last one to the end.
    const Case cases[] = {
        {"a single record", true, {100}},
        {"a batch that fits", false, {4000, 4000, 4000}},
        {"a batch across the block's end", false, {8000, 8000, 8000, 8000, 8000, 8000, 8000}},
        {"a batch that ends the block exactly", false, {0}},
        {"a single record into a fresh block", true, {50}},
        {"a batch ending a block exactly, then one more", false, {0, 10}},
    };
    uint64_t sequence = 0;
    uint32_t used = TRACE_BLOCK_HEADER_SIZE; // the model's filling block
    uint64_t blockFirst = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> sizes;
        // A scratch copy used only to choose sizes; `used` itself moves record by record further
        // down. It does not go on to a new block, so payloads listed ahead of a 0 in the same case
        // must fit the filling block.
        uint32_t modelUsed = used;
        for (uint16_t payload : c.payloads) {
            if (payload != 0) {
                sizes.push_back(TRACE_RECORD_HEADER_SIZE + payload);
                modelUsed += sizes.back();
                continue;
            }
            // Splits the remaining room into records that end exactly at the block's end. A piece
            // smaller than a header could not be a record, so when a largest record would leave
            // one, the size is reduced to leave exactly a header. With room for the largest record
            // plus 1 byte, the last record is a bare header. The room at the start must itself
            // hold a header.
            for (uint32_t room = trace.blockSize - modelUsed; room > 0;) {
                uint32_t size = room <= TRACE_RECORD_MAX_SIZE ? room
                                : room - TRACE_RECORD_MAX_SIZE >= TRACE_RECORD_HEADER_SIZE
                                    ? TRACE_RECORD_MAX_SIZE
                                    : room - TRACE_RECORD_HEADER_SIZE;
                sizes.push_back(size);
                room -= size;
            }
            modelUsed = trace.blockSize;
        }
        std::vector<uint8_t> records;
        for (uint32_t size : sizes) {
            AddRecord(records, RECORD_KIND_USER, 1,
                      std::string(size - TRACE_RECORD_HEADER_SIZE, 'x'));
            // A record is not split over two blocks: one that does not fit leaves the rest of the
            // block unused and starts the next. An exact fit stays, so a full block remains the
            // current one until another record comes.
            if (used + size > trace.blockSize) {
                used = TRACE_BLOCK_HEADER_SIZE;
            }
            // An empty block takes its first number from the record about to go in, which covers
            // both the very first block and each later one.
            if (used == TRACE_BLOCK_HEADER_SIZE) {
                blockFirst = sequence;
            }
            used += size;
            sequence++;
        }
        // The single write takes only the payload and builds the header itself, so the header made
        // by AddRecord is skipped.
        if (c.single) {
            ASSERT_EQ(sizes.size(), 1u);
            ASSERT_EQ(WriteTraceRecord(trace, RECORD_KIND_USER, 1, 2,
                                       records.data() + TRACE_RECORD_HEADER_SIZE,
                                       records.size() - TRACE_RECORD_HEADER_SIZE),
                      FACILITY_OK);
        } else {
            ASSERT_EQ(WriteTraceRecords(trace, records.data(), records.size()), FACILITY_OK);
        }
        // `sequence` is already the number of the next record, hence the minus 1. After a write
        // that ends the block exactly, the noted room is 0 and the place is still the full block,
        // not the one to come.
        const FacilityWritePlace& place = trace.lastWrite;
        EXPECT_TRUE(place.toBlocks);
        EXPECT_EQ(place.lastSequence, sequence - 1);
        EXPECT_EQ(place.blockFirstSequence, blockFirst);
        EXPECT_EQ(place.blockRoom, trace.blockSize - used);
    }
    // The model's blocks are the ring's.
    EXPECT_EQ(BlockHeaderOf(TakeBlock()).firstSequence, 0u);
}
