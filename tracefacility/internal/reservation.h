// Writers' reservations in the filling block: the room and the sequence numbers for a batch of
// records taken under the lock, the records copied after it is let go (layout.h).
#pragma once

#include "tracefacility/facility.h"
#include "tracefacility/internal/blockring.h"
#include "tracefile/recordchain.h"

#include <cstdint>

// A writer's reservation while it copies.
struct BlockReservation {
    uint32_t slot;          // its slot
    uint32_t block;         // the block it copies into (AREA_RESERVATION_INDEX: the area)
    uint8_t* destination;   // where its first record goes
    uint64_t firstSequence; // the first record's sequence number
};

// Under the lock: reserves room in the filling block for `count` records of `length` bytes in
// all, numbered from the next sequence number on, when they fit into it as it stands (its flush
// period not passed) and a slot is free; false when not, and nothing is changed. Adds to
// `needs` what the writer must do after the lock, as a record into the block would.
bool ReserveInFillingBlock(FacilityAttachment& attachment, uint32_t length, uint32_t count,
                           const WriteTimes& now, BlockReservation& reservation,
                           BlockWriteNeeds& needs);

// Under the lock: the first free slot; false when every one is taken.
bool FindFreeReservationSlot(const FacilityAttachment& attachment, uint32_t* slot);

// Without the lock, once the records are in place (in a block or the area): frees the slot, and wakes the reader when
// it waits for it. A slot that no longer names the block (freed meanwhile, as a stalled
// writer's may be, and perhaps taken by another writer) is left as it is.
void EndReservation(FacilityAttachment& attachment, const BlockReservation& reservation);

// Under the lock: true when a slot refers to block `index`; *slot gets the first such one.
bool FindReservation(const FacilityAttachment& attachment, uint32_t index, uint32_t* slot);

// Under the lock: true when a slot of a writer that is still there (or cannot be looked at)
// refers to block `index`; the slots of writers found gone are freed on the way.
bool HasLiveReservation(FacilityAttachment& attachment, uint32_t index);

// Under the lock: frees `slot` if it still refers to block `index` (its writer is gone).
void FreeReservation(FacilityAttachment& attachment, uint32_t slot, uint32_t index);

enum ReservationWait {
    RESERVATION_ENDED,       // the slot no longer refers to the block
    RESERVATION_WRITER_GONE, // its writer's thread is gone: it will never free the slot
    RESERVATION_HELD,        // its writer is there and has not finished
};

// Without the lock: waits a little while slot `slot` refers to block `index`, spinning first
// (a copy takes microseconds) and then on the futex for a slice; says whether the writer is
// gone or stopped (*stopped).
ReservationWait WaitForReservation(FacilityAttachment& attachment, uint32_t slot, uint32_t index,
                                   bool* stopped);

// Walks the filling block's records, from its header to fillingBytes, into `walk`, where each
// region reserved by a slot stands for its records whether or not they are written yet. False
// when the records and regions do not fill the block exactly. Regions that lie behind
// fillingBytes (a writer that died before it published them) are freed.
bool WalkFillingBlock(FacilityAttachment& attachment, const RingState& state, RecordChain& walk);
