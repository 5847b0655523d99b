// Writing records into the shared area, wrapping to start when one does not fit.
//
// A record is placed at next-write when it ends before `end`, so that next-write never passes
// end. Otherwise it goes to start, and the records it covers are skipped, oldest first. While
// records from before the wrap are left, they lie from oldestRecord to wrapEnd, behind the
// newer ones from start to next-write. A wrap while older records are still left drops all of
// them: the area describes one wrap point only.
//
// The commit keeps the shared state valid at every store, for a writer that dies mid-way:
// first the skipped records leave the area (oldestRecord, wrapEnd, flags, overwritten), then
// the record's bytes are written into space that nothing refers to, and next-write is stored
// last.
#include "tracefacility/internal/areawrite.h"

#include "tracefacility/internal/areacheck.h"
#include "tracefacility/internal/areareset.h"
#include "tracefacility/internal/layout.h"
#include "tracefile/recordchain.h"

#include <atomic>
#include <cstring>

namespace {

// Where a record goes and what it costs.
struct Placement {
    uint32_t position;     // offset of the record
    uint32_t oldestRecord; // the header's offsets once the space is free
    uint32_t wrapEnd;
    uint32_t nextWrite;    // next-write while the record is written: start after a wrap
    uint16_t flags;
    uint32_t skipped;      // whole records overwritten
};

// Moves `oldest` past the records that begin before `until`, up to wrapEnd; false when one of
// them does not fit where it lies.
bool SkipOlderRecords(const uint8_t* stda, uint32_t wrapEnd, uint32_t until, Placement& plan)
{
    while (plan.oldestRecord < until && plan.oldestRecord < wrapEnd) {
        uint16_t size;
        if (FitRecord(stda + plan.oldestRecord, wrapEnd - plan.oldestRecord, &size) !=
            RECORD_FITS) {
            return false;
        }
        plan.oldestRecord += size;
        plan.skipped++;
    }
    return true;
}

// Decides where a record of `size` bytes goes in an area with valid offsets; false when the
// records to be skipped turn out broken.
bool PlaceRecord(const uint8_t* stda, const StdaHeader& header, uint32_t size, Placement& plan)
{
    plan = Placement{header.nextWrite, header.oldestRecord, header.wrapEnd,
                     header.nextWrite, header.flags,       0};
    if (header.nextWrite + size > header.end) {
        if (plan.wrapEnd != 0) {
            if (!SkipOlderRecords(stda, plan.wrapEnd, plan.wrapEnd, plan)) {
                return false;
            }
            plan.oldestRecord = header.start;
        }
        // What lies from oldestRecord to next-write becomes the part before the wrap.
        plan.wrapEnd = header.nextWrite;
        plan.flags |= STDA_FLAG_WRAPPED;
        plan.position = header.start;
        plan.nextWrite = header.start;
    }
    if (plan.wrapEnd != 0) {
        if (!SkipOlderRecords(stda, plan.wrapEnd, plan.position + size, plan)) {
            return false;
        }
        if (plan.oldestRecord >= plan.wrapEnd) {
            plan.oldestRecord = header.start;
            plan.wrapEnd = 0;
        }
    }
    return true;
}

// Takes the skipped records out of the area as `plan` says: the first stores of a commit.
void LeaveSkippedRecords(FacilityAttachment& attachment, const StdaHeader& header,
                         const Placement& plan)
{
    FacilityControl* control = TraceBufferControl(attachment);
    StdaHeader* shared = TraceBufferStdaHeader(attachment);
    shared->oldestRecord = static_cast<uint16_t>(plan.oldestRecord);
    shared->wrapEnd = static_cast<uint16_t>(plan.wrapEnd);
    shared->flags = plan.flags;
    shared->overwritten = header.overwritten + plan.skipped;
    shared->nextWrite = static_cast<uint16_t>(plan.nextWrite);
    control->recordsOverwritten += plan.skipped;
    control->areaRecords -= plan.skipped < control->areaRecords ? plan.skipped
                                                                : control->areaRecords;
    // A process can be killed between any two stores: the compiler must keep their order.
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Counts `count` records written from `position` on and publishes them: the last stores.
void PublishRecords(FacilityAttachment& attachment, uint32_t position, uint32_t bytes,
                    uint32_t count)
{
    FacilityControl* control = TraceBufferControl(attachment);
    StdaHeader* shared = TraceBufferStdaHeader(attachment);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    control->nextSequence += count;
    control->areaRecords += count;
    shared->nextSequence = control->nextSequence;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    shared->nextWrite = static_cast<uint16_t>(position + bytes);
}

// The most records of a batch placed as one run; their sizes are read from the batch once.
constexpr uint32_t AREA_RUN_RECORDS = 256;

// The next run of a batch from `at`: the records that lie back to back from next-write (or,
// when the first does not fit before end, from start) and end before end. Their sizes go to
// `sizes`; 0 when not even the first fits, or the batch no longer holds together.
uint32_t MeasureRun(const StdaHeader& header, const uint8_t* records, size_t length, size_t at,
                    uint16_t* sizes, uint32_t* bytes)
{
    uint32_t from = header.nextWrite;
    uint32_t count = 0;
    *bytes = 0;
    while (at < length && count < AREA_RUN_RECORDS) {
        uint16_t size;
        memcpy(&size, records + at + offsetof(TraceRecordHeader, size), sizeof size);
        if (size < TRACE_RECORD_HEADER_SIZE || size > TRACE_RECORD_MAX_SIZE ||
            size > length - at) {
            break;
        }
        if (from + *bytes + size > header.end) {
            if (count == 0 && from != header.start) {
                from = header.start; // the run begins the next wrap
                continue;
            }
            break;
        }
        sizes[count++] = size;
        *bytes += size;
        at += size;
    }
    return count;
}

} // namespace

void AppendRecordsToArea(FacilityAttachment& attachment, const uint8_t* records, size_t length,
                         const TraceRecordHeader& writer, uint64_t realTime)
{
    FacilityControl* control = TraceBufferControl(attachment);
    uint8_t* stda = TraceBufferStda(attachment);
    for (size_t at = 0; at < length;) {
        StdaHeader header;
        memcpy(&header, stda, sizeof header);
        if (!AreStdaOffsetsValid(header, TraceBufferStdaSize(attachment))) {
            RepairTraceArea(attachment);
            memcpy(&header, stda, sizeof header);
        }
        uint16_t sizes[AREA_RUN_RECORDS];
        uint32_t bytes = 0;
        uint32_t count = MeasureRun(header, records, length, at, sizes, &bytes);
        Placement plan;
        if (count == 0 || !PlaceRecord(stda, header, bytes, plan)) {
            // A record that fits nowhere as the area stands, or older records that do not hold
            // together: one record the way a single write goes, which repairs what it must.
            TraceRecordHeader record;
            memcpy(&record, records + at, sizeof record);
            if (record.size < TRACE_RECORD_HEADER_SIZE || record.size > TRACE_RECORD_MAX_SIZE ||
                record.size > length - at) {
                return; // the caller checked the batch; it changed under the write
            }
            record.flags = 0;
            record.cpu = writer.cpu;
            record.reserved = 0;
            record.pid = writer.pid;
            record.tid = writer.tid;
            AppendRecordToArea(attachment, record, records + at + sizeof record, realTime);
            at += record.size;
            continue;
        }
        LeaveSkippedRecords(attachment, header, plan);
        uint8_t* to = stda + plan.position;
        uint64_t sequence = control->nextSequence;
        for (uint32_t k = 0; k < count; k++) {
            TraceRecordHeader record;
            memcpy(&record, records + at, sizeof record);
            record.size = sizes[k];
            record.flags = 0;
            record.cpu = writer.cpu;
            record.reserved = 0;
            record.pid = writer.pid;
            record.tid = writer.tid;
            record.sequence = sequence + k;
            record.timestamp = realTime;
            memcpy(to, &record, sizeof record);
            memcpy(to + sizeof record, records + at + sizeof record, sizes[k] - sizeof record);
            to += sizes[k];
            at += sizes[k];
        }
        PublishRecords(attachment, plan.position, bytes, count);
    }
}

void AppendRecordToArea(FacilityAttachment& attachment, TraceRecordHeader& record,
                        const void* payload, uint64_t realTime)
{
    FacilityControl* control = TraceBufferControl(attachment);
    uint8_t* stda = TraceBufferStda(attachment);
    StdaHeader header;
    memcpy(&header, stda, sizeof header);
    Placement plan;
    if (!AreStdaOffsetsValid(header, TraceBufferStdaSize(attachment)) ||
        !PlaceRecord(stda, header, record.size, plan)) {
        RepairTraceArea(attachment);
        memcpy(&header, stda, sizeof header);
        (void)PlaceRecord(stda, header, record.size, plan); // an empty area takes any record
    }

    LeaveSkippedRecords(attachment, header, plan);
    record.sequence = control->nextSequence;
    record.timestamp = realTime;
    memcpy(stda + plan.position, &record, sizeof record);
    memcpy(stda + plan.position + sizeof record, payload, record.size - sizeof record);
    PublishRecords(attachment, plan.position, record.size, 1);
}
