// Writing records: into the shared area (areawrite.cpp), or into the filling trace block while a
// synchronous reader is registered (blockwrite.cpp); and the writer API's events.
//
// Everything a record needs that is not shared (its writer's ids, its payload) is made before
// the lock is taken; under the lock a write reads the monotonic clock once, for all its records,
// and numbers and places them. A write that goes in whole (into the filling block, or into the
// area as one run) only reserves its room and numbers under the lock and copies its records
// once it has let go, so that writers copy in parallel (reservation.h, areaslots.h). What can
// wait (waking the reader, asking whether it lives) is done after the lock is let go.
#include "tracefacility/clock.h"
#include "tracefacility/internal/areawrite.h"
#include "tracefacility/internal/blockring.h"
#include "tracefacility/internal/layout.h"
#include "tracefacility/internal/lock.h"
#include "tracefacility/internal/readerrecord.h"
#include "tracefacility/internal/readerwake.h"
#include "tracefacility/internal/recordclock.h"
#include "tracefacility/internal/reservation.h"
#include "tracefacility/internal/threadlook.h"
#include "tracefacility/writer.h"
#include "tracefile/recordchain.h"

#include <cstdint>
#include <cstring>
#include <sched.h>

namespace {

// The writer's part of a record header: size, kind and codes are the caller's.
void StampWriter(TraceRecordHeader& record)
{
    int cpu = sched_getcpu();
    record.cpu = cpu >= 0 ? static_cast<uint16_t>(cpu) : TRACE_RECORD_CPU_UNKNOWN;
    record.pid = CurrentProcessId();
    record.tid = CurrentThreadId();
}

// One write under the lock: where its records go and when it happens, decided once.
struct LockedWrite {
    bool toBlocks;         // a reader is registered: the filling block takes them
    WriteTimes now;        // the time of all its records
    BlockWriteNeeds needs; // what the blocks ask of the writer after the lock
};

// Takes the lock of the buffer defined now and starts a write.
FacilityResult BeginLockedWrite(FacilityAttachment& attachment, LockedWrite& write)
{
    FacilityResult result = LockDefinedTraceBuffer(attachment, true);
    if (result != FACILITY_OK) {
        return result;
    }
    // A reader registers and leaves under the lock, which the write holds throughout (one that
    // died is noticed at the next block).
    write.toBlocks = IsSynchronousReaderRecorded(attachment);
    uint64_t monotonic = MonotonicNanoseconds();
    write.now = WriteTimes{RecordTimestamp(attachment, monotonic), monotonic};
    write.needs = BlockWriteNeeds{false, false, 0, 0};
    return FACILITY_OK;
}

// Does what the blocks asked for once the lock is let go.
void AfterLockedWrite(FacilityAttachment& attachment, const LockedWrite& write)
{
    if (write.needs.wakeReader) {
        WakeSynchronousReader(attachment, false);
    }
    if (write.needs.lookAtReader) {
        ClearReaderIfGone(attachment, write.needs.readerTid, write.needs.readerStartTime);
    }
}

// Notes in the attachment where the write's records went; under the lock, once they are placed
// or reserved.
void NoteWritePlace(FacilityAttachment& attachment, const LockedWrite& write)
{
    FacilityWritePlace& place = attachment.lastWrite;
    place.toBlocks = write.toBlocks;
    if (!write.toBlocks) {
        return;
    }
    const BlockRingControl* ring = TraceBufferRing(attachment);
    uint32_t used = ring->fillingBytes;
    place.lastSequence = TraceBufferControl(attachment)->nextSequence - 1;
    place.blockFirstSequence = ring->fillingFirstSequence;
    place.blockRoom = used < attachment.blockSize ? attachment.blockSize - used : 0;
}

// Lets go of the lock, then does what the blocks asked for; the first failure is reported.
FacilityResult EndLockedWrite(FacilityAttachment& attachment, const LockedWrite& write,
                              FacilityResult written = FACILITY_OK)
{
    NoteWritePlace(attachment, write);
    FacilityResult result = UnlockTraceBuffer(attachment);
    AfterLockedWrite(attachment, write);
    return written != FACILITY_OK ? written : result;
}

// The record as it goes into a block that was reserved for it: numbered and stamped.
uint8_t* CopyReservedRecord(uint8_t* to, TraceRecordHeader& record, const void* payload,
                            uint64_t sequence, uint64_t realTime)
{
    record.sequence = sequence;
    record.timestamp = realTime;
    memcpy(to, &record, sizeof record);
    memcpy(to + sizeof record, payload, record.size - sizeof record);
    return to + record.size;
}

// Asks for the cache lines of the filling block that `length` bytes of records are about to be
// written to under the lock, all at once: the last writer left them in another processor's
// cache, and fetched one at a time as the copy reaches them they would keep the lock held for
// most of the write. Only a hint: the offsets are bounded to the object, and the records are
// placed as the state says.
void PrefetchDestination(const FacilityAttachment& attachment, size_t length)
{
    uint32_t filling = TraceBufferRing(attachment)->fillingBlock % attachment.blockCount;
    uint32_t used = TraceBufferRing(attachment)->fillingBytes % attachment.blockSize;
    const uint8_t* from = TraceBufferBlock(attachment, filling) + used;
    const uint8_t* end = TraceBufferBlock(attachment, filling) + attachment.blockSize;
    size_t room = static_cast<size_t>(end - from);
    const uint8_t* last = from + (length < room ? length : room);
    for (const uint8_t* line = from; line < last; line += 64) {
        __builtin_prefetch(line, 1);
    }
}

} // namespace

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

    const void* bytes = payload != nullptr ? payload : &noPayload;
    LockedWrite write;
    FacilityResult result = BeginLockedWrite(attachment, write);
    if (result != FACILITY_OK) {
        return result;
    }
    BlockReservation reservation{};
    FacilityResult written = FACILITY_OK;
    if (write.toBlocks) {
        if (!ReserveInFillingBlock(attachment, record.size, 1, write.now, reservation,
                                   write.needs)) {
            AppendRecordToBlock(attachment, record, bytes, write.now, write.needs);
        }
    } else {
        written = AppendRecordToArea(attachment, record, bytes, write.now.realTime, &reservation);
    }
    if (reservation.destination != nullptr) {
        NoteWritePlace(attachment, write);
        result = UnlockTraceBuffer(attachment);
        CopyReservedRecord(reservation.destination, record, bytes, reservation.firstSequence,
                           write.now.realTime);
        EndReservation(attachment, reservation);
        AfterLockedWrite(attachment, write);
        return result;
    }
    return EndLockedWrite(attachment, write, written);
}

FacilityResult WriteTraceRecords(FacilityAttachment& attachment, const uint8_t* records,
                                 size_t length)
{
    // The whole batch is checked before any of it is written: it goes in whole or not at all.
    uint32_t count = 0;
    for (size_t at = 0; at < length; count++) {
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

    LockedWrite write;
    FacilityResult result = BeginLockedWrite(attachment, write);
    if (result != FACILITY_OK) {
        return result;
    }
    BlockReservation reservation{};
    if (!write.toBlocks) {
        FacilityResult written = AppendRecordsToArea(attachment, records, length, count, writer,
                                                     write.now.realTime, &reservation);
        if (reservation.destination == nullptr) {
            return EndLockedWrite(attachment, write, written);
        }
    }
    bool reserved = reservation.destination != nullptr ||
                    (length <= UINT32_MAX &&
                     ReserveInFillingBlock(attachment, static_cast<uint32_t>(length), count,
                                           write.now, reservation, write.needs));
    if (reserved) {
        NoteWritePlace(attachment, write);
        result = UnlockTraceBuffer(attachment);
    } else {
        PrefetchDestination(attachment, length);
    }
    uint8_t* to = reservation.destination;
    for (size_t at = 0, k = 0; at < length; k++) {
        TraceRecordHeader record;
        memcpy(&record, records + at, sizeof record);
        record.flags = 0;
        record.cpu = writer.cpu;
        record.reserved = 0;
        record.pid = writer.pid;
        record.tid = writer.tid;
        if (reserved) {
            to = CopyReservedRecord(to, record, records + at + sizeof record,
                                    reservation.firstSequence + k, write.now.realTime);
        } else {
            AppendRecordToBlock(attachment, record, records + at + sizeof record, write.now,
                                write.needs);
        }
        at += record.size;
    }
    if (reserved) {
        EndReservation(attachment, reservation);
        AfterLockedWrite(attachment, write);
        return result;
    }
    return EndLockedWrite(attachment, write);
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
