// The slots of writers copying runs into the STDA outside the lock (layout.h, areaslots.h).
#include "tracefacility/internal/areaslots.h"

#include "tracefacility/clock.h"
#include "tracefacility/internal/areareset.h"
#include "tracefacility/internal/futex.h"
#include "tracefacility/internal/spinpause.h"
#include "tracefacility/internal/threadlook.h"
#include "tracefile/record.h"

namespace {

constexpr uint64_t AREA_SLOT_BOUND_NS = FACILITY_LOCK_BOUND_MS * 1000000u;
// A stop gives up on a writer that is not stopped after this long: a copy takes microseconds.
constexpr uint64_t AREA_SLOT_STOP_NS = 10000000;

constexpr int AREA_SLOT_SPIN_ROUNDS = 2000;

bool NamesArea(uint32_t word)
{
    // Only the bits under the mask name the block; the rest of the word is ignored.
    return (word & RESERVATION_BLOCK_MASK) == RESERVATION_AREA;
}

} // namespace

// Takes a snapshot of the runs being copied into the area, so that later checks work on local
// offsets already tested against the STDA's size. An entry that cannot describe a run inside the
// STDA is freed and left out.
void LookAtAreaRegions(FacilityAttachment& attachment, AreaRegions& regions)
{
    const ReservationTable& table = TraceBufferControl(attachment)->reservations;
    uint32_t stdaSize = TraceBufferStdaSize(attachment);
    regions.count = 0;
    for (uint32_t k = 0; k < RESERVATION_SLOTS; k++) {
        if (!NamesArea(__atomic_load_n(&table.blocks[k], __ATOMIC_ACQUIRE))) {
            continue;
        }
        const Reservation& entry = table.slots[k];
        uint32_t offset = entry.offset;
        uint32_t bytes = entry.bytes;
        // `offset` is tested against stdaSize before the subtraction, which would wrap around
        // otherwise. With stdaSize 1000 and offset 990, a run of 100 bytes exceeds the 10 left and
        // is dropped.
        if (entry.records == 0 || bytes < TRACE_RECORD_HEADER_SIZE ||
            offset < STDA_HEADER_SIZE || offset >= stdaSize || bytes > stdaSize - offset) {
            FreeReservation(attachment, k, AREA_RESERVATION_INDEX);
            continue;
        }
        regions.slots[regions.count] = k;
        regions.offsets[regions.count] = offset;
        regions.ends[regions.count] = offset + bytes;
        regions.count++;
    }
}

uint32_t AreaRegionTouching(const AreaRegions& regions, uint32_t from, uint32_t to)
{
    for (uint32_t k = 0; k < regions.count; k++) {
        // Both ranges exclude their end: a run from 100 to 200 touches 199 to 250 but not 200 to
        // 250. RESERVATION_SLOTS, which is no valid slot, means that nothing is touched.
        if (from < regions.ends[k] && regions.offsets[k] < to) {
            return regions.slots[k];
        }
    }
    return RESERVATION_SLOTS;
}

// Called under the lock with a free slot, before next-write moves over the run, so that the
// records are not published without a slot that marks them as still being copied.
void TakeAreaSlot(FacilityAttachment& attachment, uint32_t slot, uint32_t offset, uint32_t bytes,
                  uint32_t records, uint64_t firstSequence, BlockReservation& reservation)
{
    ReservationTable& table = TraceBufferControl(attachment)->reservations;
    slot %= RESERVATION_SLOTS;
    Reservation& entry = table.slots[slot];
    entry.tid = CurrentThreadId();
    entry.offset = offset;
    entry.bytes = bytes;
    entry.records = records;
    entry.firstSequence = firstSequence;
    entry.startTime = CurrentThreadStartTime();
    // Stored last and with release order: whoever loads the word with acquire and finds the area
    // named also sees the entry's fields filled in.
    __atomic_store_n(&table.blocks[slot], RESERVATION_AREA, __ATOMIC_RELEASE);
    reservation.slot = slot;
    reservation.block = AREA_RESERVATION_INDEX;
    reservation.destination = TraceBufferStda(attachment) + offset;
    reservation.firstSequence = firstSequence;
}

// Waits until the run is committed, its writer is found gone, or the time allowed is over. It
// changes neither the slot nor the area; freeing and repairing are left to the caller.
AreaSlotWait WaitForAreaSlot(FacilityAttachment& attachment, uint32_t slot)
{
    const ReservationTable& table = TraceBufferControl(attachment)->reservations;
    slot %= RESERVATION_SLOTS;
    // The entry is written under the lock, which this thread holds: it stays as it is.
    uint32_t tid = table.slots[slot].tid;
    if (attachment.threadIdsShared && tid == CurrentThreadId()) {
        return AREA_SLOT_GONE; // this thread copies nothing while it holds the lock
    }
    // A writer that copies commits within microseconds; one that does not by then is looked
    // at before the wait sleeps, so that a slot left by a writer that is gone costs no slice.
    for (int round = 0; round < AREA_SLOT_SPIN_ROUNDS; round++) {
        if (!NamesArea(__atomic_load_n(&table.blocks[slot], __ATOMIC_ACQUIRE))) {
            return AREA_SLOT_ENDED;
        }
        PauseInSpin();
    }
    // With threadIdsShared unset the thread id is not looked up here, and only WaitForReservation
    // can tell that the writer is gone.
    if (attachment.threadIdsShared &&
        LookAtThread(tid, table.slots[slot].startTime).gone) {
        return AREA_SLOT_GONE;
    }
    uint64_t since = MonotonicNanoseconds();
    for (;;) {
        if (!NamesArea(__atomic_load_n(&table.blocks[slot], __ATOMIC_ACQUIRE))) {
            return AREA_SLOT_ENDED;
        }
        bool stopped = false;
        switch (WaitForReservation(attachment, slot, AREA_RESERVATION_INDEX, &stopped)) {
        case RESERVATION_ENDED:
            continue; // looked at again above
        case RESERVATION_WRITER_GONE:
            return AREA_SLOT_GONE;
        case RESERVATION_HELD:
            break;
        }
        // Counted from after the spin, over all rounds of waiting together, so repeated wakeups do
        // not extend the bound.
        uint64_t held = MonotonicNanoseconds() - since;
        bool stopRequested =
            attachment.watchStop && IsDescriptorReadable(attachment.stopDescriptor);
        // Without a stop request the wait lasts up to AREA_SLOT_BOUND_NS. With one, a stopped
        // writer ends it at once and a running one after 10 ms.
        if (held >= AREA_SLOT_BOUND_NS ||
            (stopRequested && (stopped || held >= AREA_SLOT_STOP_NS))) {
            // Recorded for the caller's message about who holds things up.
            attachment.lockHolder = tid;
            attachment.lockHolderProcess = ProcessOfThread(tid);
            attachment.lockHolderStopped = stopped;
            attachment.lockHeldMs = held / 1000000u;
            return AREA_SLOT_HELD;
        }
    }
}

// Waits for each run in the snapshot in turn and ends at the first that stays held. FACILITY_OK
// means that none of them is being copied any more, though the area may have been emptied by a
// repair.
FacilityResult SettleAreaReservations(FacilityAttachment& attachment)
{
    AreaRegions regions;
    LookAtAreaRegions(attachment, regions);
    bool lost = false;
    FacilityResult result = FACILITY_OK;
    for (uint32_t k = 0; k < regions.count && result == FACILITY_OK; k++) {
        switch (WaitForAreaSlot(attachment, regions.slots[k])) {
        case AREA_SLOT_ENDED:
            break;
        case AREA_SLOT_GONE:
            FreeReservation(attachment, regions.slots[k], AREA_RESERVATION_INDEX);
            // The writer may have left the run's bytes half copied, so the records there cannot be
            // kept.
            lost = true;
            break;
        case AREA_SLOT_HELD:
            result = FACILITY_LOCK_HELD;
            break;
        }
    }
    // One repair after the loop covers however many writers were gone. It is also done when a
    // later run stays held: that slot is already free, and nothing else would mark its records as
    // incomplete.
    if (lost) {
        RepairTraceArea(attachment);
    }
    return result;
}
