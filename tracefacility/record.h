// One trace record in the system trace buffer: a fixed header and a payload. Records lie back
// to back in the trace area and in trace blocks. All integers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct TraceRecordHeader {
    uint16_t size;      // bytes of the whole record, header included; 0 never starts a record
    uint8_t kind;       // RECORD_KIND_*
    uint8_t flags;      // 0
    uint16_t cpu;       // processor the writer ran on
    uint16_t major;     // event code, major part (user events)
    uint16_t minor;     // event code, minor part
    uint16_t reserved;  // 0
    uint32_t pid;       // process of the writer
    uint32_t tid;       // thread of the writer
    uint64_t sequence;  // given by the facility, counting up by one from 0 per definition
    uint64_t timestamp; // nanoseconds since 1970, UTC
};
#pragma pack(pop)

constexpr size_t TRACE_RECORD_HEADER_SIZE = sizeof(TraceRecordHeader);
static_assert(TRACE_RECORD_HEADER_SIZE == 36, "the record header is 36 bytes");

// The largest record; every area can hold several.
constexpr size_t TRACE_RECORD_MAX_SIZE = 8192;
constexpr size_t TRACE_RECORD_MAX_PAYLOAD = TRACE_RECORD_MAX_SIZE - TRACE_RECORD_HEADER_SIZE;

enum TraceRecordKind : uint8_t {
    RECORD_KIND_USER = 1,      // payload: text from keltrace emit or the writer API
    RECORD_KIND_GENERATED = 2, // payload: bytes from keltrace generate (see docs)
    RECORD_KIND_KERNEL = 3,    // payload: a kernel tracepoint event (see docs)
    RECORD_KIND_LOSS = 4,      // payload: uint64 count of events a source lost before here
    RECORD_KIND_KERNEL_FORMAT = 5, // payload: the format description of a kernel event (docs)
};

// The payload of a kernel event: time, pid, CPU and flags, then comm, name and fields with
// their lengths (docs/trace-format.md).
constexpr size_t KERNEL_PAYLOAD_FIXED_SIZE = 16;
constexpr uint16_t KERNEL_FLAG_FIELDS_CUT = 0x0001;  // fields cut short to fit the record
constexpr uint16_t KERNEL_FLAG_RAW_FIELDS = 0x0002;  // fields: the event's data as recorded

// The payload of a kernel event format: long size, flags, system length, then system and the
// format text.
constexpr size_t KERNEL_FORMAT_FIXED_SIZE = 4;
constexpr uint8_t KERNEL_FORMAT_FLAG_BIG_ENDIAN = 0x01;
