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
// last. A run that goes in whole is only reserved under the lock: its slot is taken before
// next-write moves over it, and its writer copies it after letting go (areaslots.h). The
// records a wrap skips are read only once no slot's run lies among them, and no record is
// placed over such a run: the planning waits for its commit.
#include "tracefacility/internal/areawrite.h"

#include "tracefacility/internal/areacheck.h"
#include "tracefacility/internal/areareset.h"
#include "tracefacility/internal/areaslots.h"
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

enum PlaceResult {
    PLACE_FITS,   // `plan` says where
    PLACE_BROKEN, // the records to be skipped do not hold together
    PLACE_WAIT,   // a run still being copied lies where the plan reads or writes
};

// Moves `oldest` past the records that begin before `until`, up to wrapEnd. A record is read
// only when no run still being copied lies there (*waitSlot gets the run's slot).
PlaceResult SkipOlderRecords(const uint8_t* stda, const AreaRegions& regions, uint32_t wrapEnd,
                             uint32_t until, Placement& plan, uint32_t* waitSlot)
{
    // Each record's size leads to the next, and other processors wrote them: their cache lines
    // are asked for all at once, so that the walk does not wait for them one by one under the
    // lock. Only a hint, bounded to the records up to wrapEnd.
    uint32_t last = until + TRACE_RECORD_HEADER_SIZE < wrapEnd ? until + TRACE_RECORD_HEADER_SIZE
                                                               : wrapEnd;
    for (uint32_t line = plan.oldestRecord; line < last; line += 64) {
        __builtin_prefetch(stda + line, 1);
    }
    while (plan.oldestRecord < until && plan.oldestRecord < wrapEnd) {
        *waitSlot = AreaRegionTouching(regions, plan.oldestRecord, plan.oldestRecord + 1);
        if (*waitSlot != RESERVATION_SLOTS) {
            return PLACE_WAIT;
        }
        // The checks of FitRecord, here where every record a wrap covers passes them.
        uint16_t size;
        memcpy(&size, stda + plan.oldestRecord + offsetof(TraceRecordHeader, size), sizeof size);
        if (wrapEnd - plan.oldestRecord < TRACE_RECORD_HEADER_SIZE ||
            size < TRACE_RECORD_HEADER_SIZE || size > TRACE_RECORD_MAX_SIZE ||
            size > wrapEnd - plan.oldestRecord) {
            return PLACE_BROKEN;
        }
        plan.oldestRecord += size;
        plan.skipped++;
    }
    return PLACE_FITS;
}

// Decides where a record of `size` bytes goes in an area with valid offsets, beside the runs
// in `regions` that are still being copied.
PlaceResult PlaceRecord(const uint8_t* stda, const StdaHeader& header, const AreaRegions& regions,
                        uint32_t size, Placement& plan, uint32_t* waitSlot)
{
    plan = Placement{header.nextWrite, header.oldestRecord, header.wrapEnd,
                     header.nextWrite, header.flags,       0};
    PlaceResult result = PLACE_FITS;
    if (header.nextWrite + size > header.end) {
        if (plan.wrapEnd != 0) {
            result = SkipOlderRecords(stda, regions, plan.wrapEnd, plan.wrapEnd, plan, waitSlot);
            if (result != PLACE_FITS) {
                return result;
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
        result = SkipOlderRecords(stda, regions, plan.wrapEnd, plan.position + size, plan,
                                  waitSlot);
        if (result != PLACE_FITS) {
            return result;
        }
        if (plan.oldestRecord >= plan.wrapEnd) {
            plan.oldestRecord = header.start;
            plan.wrapEnd = 0;
        }
    }
    // Runs outside the records (an area repaired while they were copied) are waited for too.
    *waitSlot = AreaRegionTouching(regions, plan.position, plan.position + size);
    return *waitSlot != RESERVATION_SLOTS ? PLACE_WAIT : PLACE_FITS;
}

// The header (the area repaired first when its offsets are broken) and the runs being copied.
void LookAtArea(FacilityAttachment& attachment, StdaHeader& header, AreaRegions& regions)
{
    const uint8_t* stda = TraceBufferStda(attachment);
    memcpy(&header, stda, sizeof header);
    if (!AreStdaOffsetsValid(header, TraceBufferStdaSize(attachment))) {
        RepairTraceArea(attachment);
        memcpy(&header, stda, sizeof header);
    }
    LookAtAreaRegions(attachment, regions);
}

// What a plan that has to wait for the run of `slot` does: FACILITY_OK to plan again once the
// run is committed, or once its writer was found gone and the area repaired.
FacilityResult WaitToPlace(FacilityAttachment& attachment, uint32_t slot)
{
    switch (WaitForAreaSlot(attachment, slot)) {
    case AREA_SLOT_ENDED:
        return FACILITY_OK;
    case AREA_SLOT_GONE:
        FreeReservation(attachment, slot, AREA_RESERVATION_INDEX);
        RepairTraceArea(attachment);
        return FACILITY_OK;
    case AREA_SLOT_HELD:
        break;
    }
    return FACILITY_LOCK_HELD;
}

// Plans a record of `size` bytes: waits for runs in the way, repairs what does not hold
// together.
FacilityResult PlanRecord(FacilityAttachment& attachment, uint32_t size, StdaHeader& header,
                          Placement& plan)
{
    const uint8_t* stda = TraceBufferStda(attachment);
    bool repaired = false;
    for (;;) {
        AreaRegions regions;
        LookAtArea(attachment, header, regions);
        uint32_t slot = RESERVATION_SLOTS;
        switch (PlaceRecord(stda, header, regions, size, plan, &slot)) {
        case PLACE_FITS:
            return FACILITY_OK;
        case PLACE_WAIT: {
            FacilityResult result = WaitToPlace(attachment, slot);
            if (result != FACILITY_OK) {
                return result;
            }
            break;
        }
        case PLACE_BROKEN:
            if (repaired) {
                return FACILITY_CORRUPT; // an empty area takes any record: it is changed under us
            }
            RepairTraceArea(attachment);
            repaired = true;
            break;
        }
    }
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

// The record as it goes into the area: the writer's fields, its number and its time.
void StampRecord(TraceRecordHeader& record, uint16_t size, const TraceRecordHeader& writer,
                 uint64_t sequence, uint64_t realTime)
{
    record.size = size;
    record.flags = 0;
    record.cpu = writer.cpu;
    record.reserved = 0;
    record.pid = writer.pid;
    record.tid = writer.tid;
    record.sequence = sequence;
    record.timestamp = realTime;
}

} // namespace

FacilityResult AppendRecordsToArea(FacilityAttachment& attachment, const uint8_t* records,
                                   size_t length, uint32_t count, const TraceRecordHeader& writer,
                                   uint64_t realTime, BlockReservation* reservation)
{
    const uint32_t batchRecords = count;
    FacilityControl* control = TraceBufferControl(attachment);
    uint8_t* stda = TraceBufferStda(attachment);
    for (size_t at = 0; at < length;) {
        StdaHeader header;
        AreaRegions regions;
        LookAtArea(attachment, header, regions);
        uint16_t sizes[AREA_RUN_RECORDS];
        uint32_t bytes = 0;
        uint16_t firstSize;
        memcpy(&firstSize, records + at + offsetof(TraceRecordHeader, size), sizeof firstSize);
        // A batch to be reserved whole needs no sizes: it is one run when it fits from
        // next-write, or from start where not even its first record fits before end. Only a
        // batch that has a free slot goes so; any other is measured and placed here.
        uint32_t nextWrite = header.nextWrite;
        uint32_t end = header.end;
        uint32_t freeSlot = RESERVATION_SLOTS;
        bool whole = at == 0 && reservation != nullptr && length <= end - header.start &&
                     (nextWrite + length <= end || nextWrite + firstSize > end) &&
                     FindFreeReservationSlot(attachment, &freeSlot);
        if (whole) {
            count = batchRecords;
            bytes = static_cast<uint32_t>(length);
        } else {
            count = MeasureRun(header, records, length, at, sizes, &bytes);
        }
        Placement plan;
        uint32_t slot = RESERVATION_SLOTS;
        PlaceResult placed =
            count == 0 ? PLACE_BROKEN : PlaceRecord(stda, header, regions, bytes, plan, &slot);
        if (placed == PLACE_WAIT) {
            FacilityResult result = WaitToPlace(attachment, slot);
            if (result != FACILITY_OK) {
                return result;
            }
            continue;
        }
        if (placed == PLACE_BROKEN) {
            // A record that fits nowhere as the area stands, or older records that do not hold
            // together: one record the way a single write goes, which repairs what it must.
            TraceRecordHeader record;
            memcpy(&record, records + at, sizeof record);
            if (record.size < TRACE_RECORD_HEADER_SIZE || record.size > TRACE_RECORD_MAX_SIZE ||
                record.size > length - at) {
                return FACILITY_OK; // the caller checked the batch; it changed under the write
            }
            StampRecord(record, record.size, writer, 0, realTime);
            FacilityResult result =
                AppendRecordToArea(attachment, record, records + at + sizeof record, realTime,
                                   nullptr);
            if (result != FACILITY_OK) {
                return result;
            }
            at += record.size;
            continue;
        }
        LeaveSkippedRecords(attachment, header, plan);
        uint64_t sequence = control->nextSequence;
        // The whole batch as one run: copied after the lock is let go.
        if (whole) {
            TakeAreaSlot(attachment, freeSlot, plan.position, bytes, count, sequence,
                         *reservation);
            PublishRecords(attachment, plan.position, bytes, count);
            return FACILITY_OK;
        }
        uint8_t* to = stda + plan.position;
        for (uint32_t k = 0; k < count; k++) {
            TraceRecordHeader record;
            memcpy(&record, records + at, sizeof record);
            StampRecord(record, sizes[k], writer, sequence + k, realTime);
            memcpy(to, &record, sizeof record);
            memcpy(to + sizeof record, records + at + sizeof record, sizes[k] - sizeof record);
            to += sizes[k];
            at += sizes[k];
        }
        PublishRecords(attachment, plan.position, bytes, count);
    }
    return FACILITY_OK;
}

FacilityResult AppendRecordToArea(FacilityAttachment& attachment, TraceRecordHeader& record,
                                  const void* payload, uint64_t realTime,
                                  BlockReservation* reservation)
{
    FacilityControl* control = TraceBufferControl(attachment);
    uint8_t* stda = TraceBufferStda(attachment);
    StdaHeader header;
    Placement plan;
    FacilityResult result = PlanRecord(attachment, record.size, header, plan);
    if (result != FACILITY_OK) {
        return result;
    }
    LeaveSkippedRecords(attachment, header, plan);
    record.sequence = control->nextSequence;
    record.timestamp = realTime;
    uint32_t freeSlot;
    if (reservation != nullptr && FindFreeReservationSlot(attachment, &freeSlot)) {
        TakeAreaSlot(attachment, freeSlot, plan.position, record.size, 1, record.sequence,
                     *reservation);
        PublishRecords(attachment, plan.position, record.size, 1);
        return FACILITY_OK;
    }
    memcpy(stda + plan.position, &record, sizeof record);
    memcpy(stda + plan.position + sizeof record, payload, record.size - sizeof record);
    PublishRecords(attachment, plan.position, record.size, 1);
    return FACILITY_OK;
}
