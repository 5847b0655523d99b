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

} // namespace

void AppendRecordToArea(FacilityAttachment& attachment, TraceRecordHeader& record,
                        const void* payload, uint64_t realTime)
{
    FacilityControl* control = TraceBufferControl(attachment);
    uint8_t* stda = TraceBufferStda(attachment);
    StdaHeader* shared = TraceBufferStdaHeader(attachment);
    StdaHeader header;
    memcpy(&header, stda, sizeof header);
    Placement plan;
    if (!AreStdaOffsetsValid(header, TraceBufferStdaSize(attachment)) ||
        !PlaceRecord(stda, header, record.size, plan)) {
        RepairTraceArea(attachment);
        memcpy(&header, stda, sizeof header);
        (void)PlaceRecord(stda, header, record.size, plan); // an empty area takes any record
    }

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

    record.sequence = control->nextSequence;
    record.timestamp = realTime;
    memcpy(stda + plan.position, &record, sizeof record);
    memcpy(stda + plan.position + sizeof record, payload, record.size - sizeof record);
    std::atomic_signal_fence(std::memory_order_seq_cst);

    control->nextSequence++;
    control->areaRecords++;
    shared->nextSequence = control->nextSequence;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    shared->nextWrite = static_cast<uint16_t>(plan.position + record.size);
}
