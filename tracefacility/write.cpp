// Writing records: into the shared area, wrapping to start when one does not fit, or into the
// filling trace block while a synchronous reader is registered; and the writer API's events.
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
#include "tracefacility/clock.h"
#include "tracefacility/internal/areacheck.h"
#include "tracefacility/internal/areareset.h"
#include "tracefacility/internal/blockring.h"
#include "tracefacility/internal/layout.h"
#include "tracefacility/internal/lock.h"
#include "tracefacility/internal/readerrecord.h"
#include "tracefacility/internal/readerwake.h"
#include "tracefacility/internal/threadlook.h"
#include "tracefacility/writer.h"
#include "tracefile/recordchain.h"

#include <atomic>
#include <cstring>
#include <sched.h>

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

// Puts the record into the area of a locked buffer.
void AppendRecord(FacilityAttachment& attachment, TraceRecordHeader& record, const void* payload,
                  uint64_t realTime)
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

} // namespace

// The writer's part of a record header: size, kind and codes are the caller's.
static void StampWriter(TraceRecordHeader& record)
{
    int cpu = sched_getcpu();
    record.cpu = cpu >= 0 ? static_cast<uint16_t>(cpu) : TRACE_RECORD_CPU_UNKNOWN;
    record.pid = CurrentProcessId();
    record.tid = CurrentThreadId();
}

// Puts one record of a locked buffer where it goes: the filling block while a reader is
// registered, otherwise the area; true when the reader must be woken.
static bool PutRecord(FacilityAttachment& attachment, bool toBlocks, TraceRecordHeader& record,
                      const void* payload, const WriteTimes& now)
{
    if (toBlocks) {
        return AppendRecordToBlock(attachment, record, payload, now);
    }
    AppendRecord(attachment, record, payload, now.realTime);
    return false;
}

// Lets go of the lock, then wakes the reader when a record asked for it.
static FacilityResult UnlockAndWake(FacilityAttachment& attachment, bool wakeReader)
{
    FacilityResult result = UnlockTraceBuffer(attachment);
    if (wakeReader) {
        WakeSynchronousReader(attachment, false);
    }
    return result;
}

FacilityResult WriteTraceRecord(FacilityAttachment& attachment, uint8_t kind, uint16_t major,
                                uint16_t minor, const void* payload, size_t payloadSize)
{
    static const uint8_t noPayload = 0;
    if (payloadSize > TRACE_RECORD_MAX_PAYLOAD || (payload == nullptr && payloadSize != 0)) {
        return FACILITY_BAD_ARGUMENT;
    }
    TraceRecordHeader record;
    memset(&record, 0, sizeof record);
    record.size = static_cast<uint16_t>(TRACE_RECORD_HEADER_SIZE + payloadSize);
    record.kind = kind;
    record.major = major;
    record.minor = minor;
    StampWriter(record);

    FacilityResult result = LockDefinedTraceBuffer(attachment, true);
    if (result != FACILITY_OK) {
        return result;
    }
    WriteTimes now{RealTimeNanoseconds(), MonotonicNanoseconds()};
    bool wakeReader = PutRecord(attachment, IsSynchronousReaderRecorded(attachment), record,
                                payload != nullptr ? payload : &noPayload, now);
    return UnlockAndWake(attachment, wakeReader);
}

FacilityResult WriteTraceRecords(FacilityAttachment& attachment, const uint8_t* records,
                                 size_t length)
{
    // The whole batch is checked before any of it is written: it goes in whole or not at all.
    for (size_t at = 0; at < length;) {
        uint16_t size;
        if (records == nullptr || FitRecord(records + at, length - at, &size) != RECORD_FITS) {
            return FACILITY_BAD_ARGUMENT;
        }
        at += size;
    }
    if (length == 0) {
        return FACILITY_OK;
    }
    TraceRecordHeader writer;
    memset(&writer, 0, sizeof writer);
    StampWriter(writer);

    FacilityResult result = LockDefinedTraceBuffer(attachment, true);
    if (result != FACILITY_OK) {
        return result;
    }
    // Where the records go is decided once: a reader registers and leaves under the lock,
    // which the batch holds throughout (one that died is noticed at the next block).
    bool toBlocks = IsSynchronousReaderRecorded(attachment);
    bool wakeReader = false;
    // One time for the whole batch: its records are written in one go.
    WriteTimes now{RealTimeNanoseconds(), MonotonicNanoseconds()};
    for (size_t at = 0; at < length;) {
        TraceRecordHeader record;
        memcpy(&record, records + at, sizeof record);
        record.flags = 0;
        record.cpu = writer.cpu;
        record.reserved = 0;
        record.pid = writer.pid;
        record.tid = writer.tid;
        wakeReader = PutRecord(attachment, toBlocks, record, records + at + sizeof record, now) ||
                     wakeReader;
        at += record.size;
    }
    return UnlockAndWake(attachment, wakeReader);
}

FacilityResult WriteUserEvent(FacilityAttachment& attachment, uint16_t major, uint16_t minor,
                              const char* text, size_t length)
{
    return WriteTraceRecord(attachment, RECORD_KIND_USER, major, minor, text, length);
}

FacilityResult WriteLossRecord(FacilityAttachment& attachment, uint16_t major, uint16_t minor,
                               uint64_t lostEvents)
{
    LossPayload payload{lostEvents};
    return WriteTraceRecord(attachment, RECORD_KIND_LOSS, major, minor, &payload,
                            sizeof payload);
}
