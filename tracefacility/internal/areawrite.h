// Records into the shared area of a locked buffer, when no synchronous reader takes them.
#pragma once

#include "tracefacility/facility.h"
#include "tracefacility/internal/reservation.h"
#include "tracefile/record.h"

#include <cstdint>

// Numbers the record, stamps it with realTime and appends it at next-write, or at start over
// the oldest records (counted as overwritten) when it does not fit before end. Broken offsets,
// or records to be skipped that do not hold together, are repaired first (the area emptied,
// its records counted as lost), never written through. Runs other writers still copy are
// waited for where the record would read or cover them. With `reservation`, the record may
// only be reserved (reservation->destination set, a slot taken and the record numbered in
// record.sequence): the caller copies it there once it has let go of the lock and then ends
// the reservation. FACILITY_LOCK_HELD when a writer in the way keeps its run past the bound
// (nothing is written; the attachment's holder fields name it).
FacilityResult AppendRecordToArea(FacilityAttachment& attachment, TraceRecordHeader& record,
                                  const void* payload, uint64_t realTime,
                                  BlockReservation* reservation);

// A checked batch of `count` records (WriteTraceRecords) into the area, numbered from the next sequence
// number on, stamped with realTime and with the writer's fields of `writer`: placed as runs of
// records that lie back to back, each committed as one record is, so that a writer killed in a
// run leaves the area with all of its records or none. A batch that goes in as one run is only
// reserved when `reservation` is given and a slot is free (its destination set, its first
// sequence number in firstSequence): the caller copies the batch there after the lock.
FacilityResult AppendRecordsToArea(FacilityAttachment& attachment, const uint8_t* records,
                                   size_t length, uint32_t count, const TraceRecordHeader& writer,
                                   uint64_t realTime, BlockReservation* reservation);
