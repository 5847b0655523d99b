// The payload of a kernel event as keltrace kernel writes it: the event's own time, pid and
// CPU, the process name, "system:event", and the fields: as ftrace prints them, or the event's
// data as the kernel recorded it (KERNEL_FLAG_RAW_FIELDS), printed by its format.
#pragma once

#include "tools/kelfmt/event.h"
#include "tracefile/record.h"

#include <cstddef>
#include <cstdint>

struct KernelEvent {
    uint64_t time;         // nanoseconds since 1970, UTC
    uint32_t pid;          // the event's common_pid
    uint16_t cpu;          // processor the event happened on
    uint16_t flags;        // KERNEL_FLAG_FIELDS_CUT, KERNEL_FLAG_RAW_FIELDS
    const uint8_t* comm;   // process name, commLength bytes
    size_t commLength;
    const uint8_t* name;   // "system:event", nameLength bytes
    size_t nameLength;
    const uint8_t* fields; // fieldsLength bytes
    size_t fieldsLength;
};

// Splits the payload; false when it is shorter than its own lengths say (damaged).
bool DecodeKernelEvent(const EventRecord& event, KernelEvent& kernel);
