// Writers' runs in the STDA that are planned and published under the lock and copied after it
// (layout.h): the slots that name the area, and the waits for them. All of it is called with
// the buffer's lock held, except EndReservation (reservation.h), which commits a run.
#pragma once

#include "tracefacility/facility.h"
#include "tracefacility/internal/layout.h"
#include "tracefacility/internal/reservation.h"

#include <cstdint>

// The block index a reservation of the area carries: its slot word holds it + 1.
constexpr uint32_t AREA_RESERVATION_INDEX = RESERVATION_AREA - 1;

// The runs of the area whose writers may still copy, as seen at one look under the lock; no
// new one comes while the lock is held.
struct AreaRegions {
    uint32_t count;
    uint32_t slots[RESERVATION_SLOTS];
    uint32_t offsets[RESERVATION_SLOTS];
    uint32_t ends[RESERVATION_SLOTS]; // offset + bytes
};

// Looks at the slots that name the area. One whose run does not lie inside the STDA, or holds
// no record, was never a writer's and is freed.
void LookAtAreaRegions(FacilityAttachment& attachment, AreaRegions& regions);

// The slot of the first run that bytes from `from` to `to` (exclusive) touch;
// RESERVATION_SLOTS when none.
uint32_t AreaRegionTouching(const AreaRegions& regions, uint32_t from, uint32_t to);

// Takes `slot`, found free (FindFreeReservationSlot), for `records` records of `bytes` bytes at
// `offset` of the STDA, numbered from `firstSequence`.
void TakeAreaSlot(FacilityAttachment& attachment, uint32_t slot, uint32_t offset, uint32_t bytes,
                  uint32_t records, uint64_t firstSequence, BlockReservation& reservation);

enum AreaSlotWait {
    AREA_SLOT_ENDED, // its run is committed (or the slot no longer names the area)
    AREA_SLOT_GONE,  // its writer is gone (or is this thread: left over): it never commits
    AREA_SLOT_HELD,  // its writer keeps it past the lock's bound, or is stopped at a stop
};

// Waits for the writer of `slot` to commit its run: it copies for microseconds, so first in a
// spin, then on the slot's futex word in slices. Gives up as a lock wait does: after
// FACILITY_LOCK_BOUND_MS, or, once the attachment's stop descriptor is readable, at once for
// a stopped writer and after a slice for any other; the attachment's holder fields then name
// the writer.
AreaSlotWait WaitForAreaSlot(FacilityAttachment& attachment, uint32_t slot);

// Waits for every run of the area to be committed, so that what the area holds is records. A
// run whose writer is gone is freed and the area repaired (its records and every other in the
// area counted as lost). FACILITY_LOCK_HELD when a writer keeps its run past the wait's bound
// (the area is then not to be read); FACILITY_OK otherwise.
FacilityResult SettleAreaReservations(FacilityAttachment& attachment);
