// Kernel events kept raw and the format records that describe them, made in memory with the
// documented payload layouts: a format's text in tracefs syntax, its record, the events' records
// and the line kelfmt prints for one.
#pragma once

#include <cstdint>
#include <string>

// Nanoseconds since 1970 of the kernel events: EVENT_TIME + sequence microseconds.
constexpr uint64_t EVENT_TIME = 1797956515453943123ull;

// The four common fields of every kernel event (8 bytes), as tracefs lists them.
extern const char* const COMMON_FIELD_LINES;

// A format's text: name, id, the common fields, `fieldLines` (tab-indented "field:" lines)
// and "print fmt: " followed by `printFormat` as it stands (quotes and arguments).
std::string FormatText(const std::string& name, uint16_t id, const std::string& fieldLines,
                       const std::string& printFormat);

// A format record (kind 5): long size, flags, system, the text; `id` goes into major.
std::string KernelFormatRecord(uint64_t sequence, const std::string& text, uint16_t id,
                               uint8_t longSize = 8, const std::string& system = "sample");

// A kernel record whose fields are `data`, the event's data as recorded, of process 812 on
// CPU 3, named `name` ("system:event"), at EVENT_TIME + sequence microseconds.
std::string RawKernelRecord(uint64_t sequence, const std::string& data,
                            const std::string& name = "sample:tick",
                            const std::string& comm = "bash");

// Event data: the common fields of event `id` (pid 812) followed by `fields`.
std::string EventData(uint16_t id, const std::string& fields);

// The line kelfmt prints for such an event: "            bash-812 [003] TIME: EVENT: FIELDS".
std::string KernelLine(uint64_t sequence, const std::string& event, const std::string& fields,
                       const std::string& comm = "bash");

// The hexadecimal digits kelfmt shows for raw fields it cannot print (at most 64 bytes).
std::string HexShown(const std::string& data);

// Little-endian bytes of a number, for event data.
std::string Bytes16(uint16_t value);
std::string Bytes32(uint32_t value);
std::string Bytes64(uint64_t value);
