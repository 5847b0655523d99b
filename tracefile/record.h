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
static_assert(offsetof(TraceRecordHeader, cpu) == 4 && offsetof(TraceRecordHeader, pid) == 12 &&
                  offsetof(TraceRecordHeader, sequence) == 20 &&
                  offsetof(TraceRecordHeader, timestamp) == 28,
              "record header field offsets");

// The largest record; every area can hold several.
constexpr size_t TRACE_RECORD_MAX_SIZE = 8192;
constexpr size_t TRACE_RECORD_MAX_PAYLOAD = TRACE_RECORD_MAX_SIZE - TRACE_RECORD_HEADER_SIZE;

// Sent where a writer does not know its processor.
constexpr uint16_t TRACE_RECORD_CPU_UNKNOWN = 0xFFFF;

enum TraceRecordKind : uint8_t {
    RECORD_KIND_USER = 1,      // payload: text from keltrace emit or the writer API
    RECORD_KIND_GENERATED = 2, // payload: bytes from keltrace generate (generated.h)
    RECORD_KIND_KERNEL = 3,    // payload: a kernel tracepoint event (KernelEventPayload)
    RECORD_KIND_LOSS = 4,      // payload: LossPayload
    RECORD_KIND_KERNEL_FORMAT = 5, // payload: the format description of a kernel event
                                   // (KernelFormatPayload)
};

#pragma pack(push, 1)
// The payload of a loss record: how many events the source named by the record's major and
// minor codes lost before this point.
struct LossPayload {
    uint64_t lostEvents;
};

// The fixed part of a kernel event's payload. Behind it lie two texts, each a
// KernelPayloadTextLength and that many bytes: the process name, then "system:event"; then
// the fields, to the end of the payload.
struct KernelEventPayload {
    uint64_t time;  // when the event happened: nanoseconds since 1970, UTC
    uint32_t pid;   // the event's common_pid
    uint16_t cpu;   // processor the event happened on
    uint16_t flags; // KERNEL_FLAG_*
};

// The fixed part of a kernel event format's payload. Behind it lie systemLength bytes of the
// event's system, then the format text, to the end of the payload.
struct KernelFormatPayload {
    uint8_t longSize;      // bytes of the writer's long: 4 or 8
    uint8_t flags;         // KERNEL_FORMAT_FLAG_*
    uint16_t systemLength; // bytes of the system's name
};
#pragma pack(pop)

static_assert(sizeof(LossPayload) == 8, "a loss payload is its count");

// The length in front of each text of a kernel event's payload.
typedef uint16_t KernelPayloadTextLength;

constexpr size_t KERNEL_PAYLOAD_FIXED_SIZE = sizeof(KernelEventPayload);
constexpr size_t KERNEL_PAYLOAD_TEXT_LENGTH_SIZE = sizeof(KernelPayloadTextLength);
constexpr uint16_t KERNEL_FLAG_FIELDS_CUT = 0x0001;  // fields cut short to fit the record
constexpr uint16_t KERNEL_FLAG_RAW_FIELDS = 0x0002;  // fields: the event's data as recorded
static_assert(KERNEL_PAYLOAD_FIXED_SIZE == 16 && offsetof(KernelEventPayload, pid) == 8 &&
                  offsetof(KernelEventPayload, cpu) == 12 &&
                  offsetof(KernelEventPayload, flags) == 14,
              "the kernel payload's fixed part");

constexpr size_t KERNEL_FORMAT_FIXED_SIZE = sizeof(KernelFormatPayload);
constexpr uint8_t KERNEL_FORMAT_FLAG_BIG_ENDIAN = 0x01;
static_assert(KERNEL_FORMAT_FIXED_SIZE == 4 && offsetof(KernelFormatPayload, flags) == 1 &&
                  offsetof(KernelFormatPayload, systemLength) == 2,
              "the kernel format payload's fixed part");
