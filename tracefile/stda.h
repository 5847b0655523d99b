// The System Trace Data Area (STDA) as the facility hands it over: a header of 16-bit offsets
// and counters, then the trace area from `start` through `end`. All integers little-endian.
//
// The spooler itself reads only start (8), end (10) and next-write (12). The other fields let
// a formatter decode a wrapped area and account for every record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#pragma pack(push, 1)
struct StdaHeader {
    uint32_t magic;         // STDA_MAGIC
    uint16_t version;       // STDA_VERSION
    uint16_t headerSize;    // bytes of this header; the area starts here
    uint16_t start;         // offset of the area's first byte
    uint16_t end;           // offset of the area's last byte
    uint16_t nextWrite;     // offset where the next record goes
    uint16_t oldestRecord;  // offset of the oldest whole record in the area
    uint16_t wrapEnd;       // when wrapped: offset just behind the newest record before the wrap
    uint16_t flags;         // STDA_FLAG_*
    uint32_t overwritten;   // records overwritten by the wrap since the previous copy
    uint32_t checksum;      // CRC-32C of bytes 0 ... end, this field counted as zero
    uint32_t copyNumber;    // copies handed over since the buffer was defined, this one included
    uint64_t firstSequence; // sequence number of the first record written since the previous copy
    uint64_t nextSequence;  // sequence number the next record will get
    uint64_t copyTime;      // when the copy was made: nanoseconds since 1970, UTC
    uint64_t reserved;
};
#pragma pack(pop)

constexpr uint32_t STDA_MAGIC = 0x41445453; // "STDA"
constexpr uint16_t STDA_VERSION = 1;
constexpr uint16_t STDA_FLAG_WRAPPED = 0x0001; // records wrapped to start since the previous copy
constexpr size_t STDA_HEADER_SIZE = sizeof(StdaHeader);
constexpr uint32_t STDA_MAX_SIZE = 64548;       // header and area; end < 64548
constexpr uint32_t STDA_EMPTY_MARK_SIZE = 5;    // zero bytes at start of an empty area
constexpr uint32_t STDA_TAIL_WINDOW_OFFSET = 100; // the tail window starts at end - 100
constexpr uint32_t STDA_TAIL_WINDOW_SIZE = 32;
constexpr uint32_t STDA_MIN_END = 100;          // below it the tail window would leave the STDA

static_assert(STDA_HEADER_SIZE == 64, "the STDA header is 64 bytes");
static_assert(offsetof(StdaHeader, start) == 8 && offsetof(StdaHeader, end) == 10 &&
                  offsetof(StdaHeader, nextWrite) == 12,
              "start, end and next-write lie at offsets 8, 10 and 12");
static_assert(offsetof(StdaHeader, overwritten) == 20 && offsetof(StdaHeader, checksum) == 24 &&
                  offsetof(StdaHeader, copyNumber) == 28 &&
                  offsetof(StdaHeader, firstSequence) == 32 &&
                  offsetof(StdaHeader, nextSequence) == 40 && offsetof(StdaHeader, copyTime) == 48,
              "the counters lie where docs/trace-format.md says");

// The header of an empty STDA of `size` bytes (STDA_MIN_END + 1 ... STDA_MAX_SIZE): the area from
// behind the header to the last byte, next-write and the oldest record behind the 5-byte
// empty mark at start, nothing wrapped or overwritten, every counter 0. (The 5 bytes at start
// must be zero as well.)
inline StdaHeader EmptyStdaHeader(uint32_t size)
{
    StdaHeader header{};
    header.magic = STDA_MAGIC;
    header.version = STDA_VERSION;
    header.headerSize = STDA_HEADER_SIZE;
    header.start = STDA_HEADER_SIZE;
    header.end = static_cast<uint16_t>(size - 1);
    header.nextWrite = static_cast<uint16_t>(header.start + STDA_EMPTY_MARK_SIZE);
    header.oldestRecord = header.nextWrite;
    return header;
}

// The 16-bit word at `offset` of an STDA copy, which may lie at any address.
inline uint16_t ReadStdaWord(const uint8_t* stda, size_t offset)
{
    uint16_t word;
    memcpy(&word, stda + offset, sizeof word);
    return word;
}
