// Records into the shared area of a locked buffer, when no synchronous reader takes them.
#pragma once

#include "tracefacility/facility.h"
#include "tracefile/record.h"

#include <cstdint>

// Numbers the record, stamps it with realTime and appends it at next-write, or at start over
// the oldest records (counted as overwritten) when it does not fit before end. Broken offsets,
// or records to be skipped that do not hold together, are repaired first (the area emptied,
// its records counted as lost), never written through.
void AppendRecordToArea(FacilityAttachment& attachment, TraceRecordHeader& record,
                        const void* payload, uint64_t realTime);

// A checked batch of records (WriteTraceRecords) into the area, numbered from the next sequence
// number on, stamped with realTime and with the writer's fields of `writer`: placed as runs of
// records that lie back to back, each committed as one record is, so that a writer killed in a
// run leaves the area with all of its records or none.
void AppendRecordsToArea(FacilityAttachment& attachment, const uint8_t* records, size_t length,
                         const TraceRecordHeader& writer, uint64_t realTime);
