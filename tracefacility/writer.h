// Writing events from any program: link tracefacility and call these with an attachment that
// lives as long as the program writes (a zero-initialised one attaches at the first call).
//
//     FacilityAttachment trace{};
//     WriteUserEvent(trace, 7, 1, "cache flushed", 13);
//
// Each call is one record under the buffer's lock; a program that writes while the buffer is
// removed and defined again goes on in the new one. Results are those of WriteTraceRecord.
#pragma once

#include "tracefacility/facility.h"

#include <cstddef>
#include <cstdint>

// One user event: kind RECORD_KIND_USER, the codes, and `length` bytes of text as the payload
// (no terminating zero; at most TRACE_RECORD_MAX_PAYLOAD bytes).
FacilityResult WriteUserEvent(FacilityAttachment& attachment, uint16_t major, uint16_t minor,
                              const char* text, size_t length);

// Tells readers that a source lost `lostEvents` events before this point: kind
// RECORD_KIND_LOSS, the codes naming the source, the count as the payload.
FacilityResult WriteLossRecord(FacilityAttachment& attachment, uint16_t major, uint16_t minor,
                               uint64_t lostEvents);
