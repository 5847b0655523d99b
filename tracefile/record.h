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
    RECORD_KIND_KERNEL_PAGE = 6,   // payload: one page of a CPU's ring buffer, as the kernel
                                   // wrote it (KernelPagePayload)
    RECORD_KIND_KERNEL_PAGE_FORMAT = 7, // payload: the layout of the kernel's page header
                                        // (KernelPageFormatPayload)
    RECORD_KIND_KERNEL_CLOCK = 8,  // payload: the trace clock beside the wall clock
                                   // (KernelClockPayload)
    RECORD_KIND_KERNEL_NAMES = 9,  // payload: the kernel's saved process names or thread
                                   // groups (KernelNamesPayload)
    RECORD_KIND_KERNEL_READ_MARK = 10, // payload: every CPU read up to a time (KernelReadMark)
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

#pragma pack(push, 1)
// The fixed part of a kernel page's payload. Behind it lie the page's bytes as the kernel's ring
// buffer holds them, to the end of the payload: the page header (its time stamp, a u64 in the
// trace clock, then its commit word, a long of the page format's size, whose bits 0 ... 29 count
// the bytes of events behind the header and whose bits 30 and 31 flag missed events; a 64-bit
// word with bit 31 set has bits 32 ... 63 set too), the committed
// event bytes, and, when the commit word says the kernel stored the count of events it missed
// before the page, that count (a long) right behind the committed bytes. Nothing of it is
// parsed or re-encoded by the writer; a reader checks it all before use.
struct KernelPagePayload {
    uint16_t cpu;      // processor whose ring buffer the page is from
    uint16_t flags;    // KERNEL_PAGE_FLAG_*
    uint32_t pageSize; // bytes of the kernel's page (its sub-buffer), header included
};

// The fixed part of the page format's payload. Behind it lies the text of tracefs
// events/header_page, to the end of the payload: the page header's fields with their offsets
// and sizes.
struct KernelPageFormatPayload {
    uint8_t longSize; // bytes of the writer's long: 4 or 8
    uint8_t flags;    // KERNEL_FORMAT_FLAG_*
    uint16_t reserved;
};

// The trace clock read beside the wall clock at one moment: a page's and an event's time in the
// trace clock plus (wallTime - traceTime) is nanoseconds since 1970, UTC.
struct KernelClockPayload {
    uint64_t traceTime; // the trace clock, nanoseconds
    uint64_t wallTime;  // CLOCK_REALTIME at the same moment: nanoseconds since 1970, UTC
    char clockName[16]; // the instance's trace clock, for example "mono"; zero-padded
};

// The fixed part of a names payload. Behind it lies the kernel's own text, to the end of the
// payload: lines "PID COMM" of saved_cmdlines, or "PID TGID" of saved_tgids.
struct KernelNamesPayload {
    uint16_t table; // KERNEL_NAMES_*
    uint16_t reserved;
};

// Every CPU's ring buffer has been read up to traceTime: no record behind this one holds an
// event of an earlier time, so a reader may show what it holds up to it.
struct KernelReadMark {
    uint64_t traceTime; // the trace clock, nanoseconds
};
#pragma pack(pop)

constexpr size_t KERNEL_PAGE_FIXED_SIZE = sizeof(KernelPagePayload);
constexpr uint16_t KERNEL_PAGE_FLAG_CUT = 0x0001; // the page was longer than a record holds
static_assert(KERNEL_PAGE_FIXED_SIZE == 8 && offsetof(KernelPagePayload, pageSize) == 4,
              "the kernel page payload's fixed part");

constexpr size_t KERNEL_PAGE_FORMAT_FIXED_SIZE = sizeof(KernelPageFormatPayload);
static_assert(KERNEL_PAGE_FORMAT_FIXED_SIZE == 4, "the page format payload's fixed part");

static_assert(sizeof(KernelClockPayload) == 32 && offsetof(KernelClockPayload, wallTime) == 8 &&
                  offsetof(KernelClockPayload, clockName) == 16,
              "the kernel clock payload");

constexpr size_t KERNEL_NAMES_FIXED_SIZE = sizeof(KernelNamesPayload);
constexpr uint16_t KERNEL_NAMES_COMMANDS = 1;      // saved_cmdlines: "PID COMM" lines
constexpr uint16_t KERNEL_NAMES_THREAD_GROUPS = 2; // saved_tgids: "PID TGID" lines
static_assert(KERNEL_NAMES_FIXED_SIZE == 4, "the names payload's fixed part");

static_assert(sizeof(KernelReadMark) == 8, "a read mark is its time");
