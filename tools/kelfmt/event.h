// One trace record as the output reads it: the header's fields in plain (aligned) form and
// where its payload lies.
#pragma once

#include <cstdint>

struct EventRecord {
    uint16_t size;          // bytes of the whole record
    uint8_t kind;           // RECORD_KIND_*
    uint16_t cpu;           // TRACE_RECORD_CPU_UNKNOWN when the writer did not know
    uint16_t major;         // event code
    uint16_t minor;
    uint32_t pid;           // process of the writer
    uint32_t tid;           // thread of the writer
    uint64_t sequence;      // facility sequence number
    uint64_t timestamp;     // nanoseconds since 1970, UTC
    const uint8_t* payload; // its payload bytes
    uint32_t payloadSize;   // size - 36
    uint64_t fileOffset;    // where the record begins in its file
};

// Reads the record at `bytes` (its chain already checked, so all `size` bytes are there).
void DecodeEventRecord(const uint8_t* bytes, uint64_t fileOffset, EventRecord& event);

// The name it is shown and filtered by: "user", "generated", "kernel", "loss" or "unknown".
const char* EventName(const EventRecord& event);
