// A trace block as synchronous delivery hands it over: a 64-byte header, then records back to
// back. Its word at offset 10 is the offset of its last byte (length - 1), so blocks laid back
// to back in a spool file each tell where the next one begins. All integers little-endian.
// Also the control record through which the spooler asks for the blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct TraceBlockHeader {
    uint32_t magic;         // TRACE_BLOCK_MAGIC
    uint16_t version;       // TRACE_BLOCK_VERSION
    uint16_t headerSize;    // bytes of this header; the first record starts here
    uint16_t flags;         // TRACE_BLOCK_FLAG_*
    uint16_t lastOffset;    // offset of the block's last byte: block length - 1
    uint32_t blockNumber;   // blocks delivered since the buffer was defined, this one included
    uint32_t recordCount;   // records in the block
    uint32_t checksum;      // CRC-32C of bytes 0 ... lastOffset, this field counted as zero
    uint64_t firstSequence; // sequence number of the block's first record (or of the next one)
    uint16_t reserved1;
    uint16_t lostMark;      // TRACE_BLOCK_LOST when records were lost before this block
    uint32_t recordsLost;   // records dropped since the previous delivered block
    uint64_t sealTime;      // when the block was completed: nanoseconds since 1970, UTC
    uint64_t reserved2;
    uint64_t reserved3;
};
#pragma pack(pop)

constexpr uint32_t TRACE_BLOCK_MAGIC = 0x4B4C4254; // "TBLK"
constexpr uint16_t TRACE_BLOCK_VERSION = 1;
constexpr size_t TRACE_BLOCK_HEADER_SIZE = sizeof(TraceBlockHeader);
// The longest block, header included: the facility's ring is made of blocks this large.
constexpr uint32_t TRACE_BLOCK_MAX_SIZE = 64512;
constexpr uint16_t TRACE_BLOCK_LOST = 3;
constexpr uint16_t TRACE_BLOCK_FLAG_INTERRUPTED = 0x0001; // completed early by a stop request
constexpr uint16_t TRACE_BLOCK_FLAG_FLUSHED = 0x0002;     // completed by the flush period

static_assert(TRACE_BLOCK_HEADER_SIZE == 64, "the trace block header is 64 bytes");
static_assert(offsetof(TraceBlockHeader, lastOffset) == 10 &&
                  offsetof(TraceBlockHeader, lostMark) == 34,
              "the last-offset word lies at 10 and the lost mark at 34");
static_assert(offsetof(TraceBlockHeader, recordCount) == 16 &&
                  offsetof(TraceBlockHeader, checksum) == 20 &&
                  offsetof(TraceBlockHeader, firstSequence) == 24 &&
                  offsetof(TraceBlockHeader, recordsLost) == 36 &&
                  offsetof(TraceBlockHeader, sealTime) == 40,
              "the counters lie where docs/trace-format.md says");

// The control record of synchronous delivery: 16-bit words, at a 16:16 address the copy call
// is given. Words 2 and 6 are the 16:16 address that receives the next block, so that a reader
// can have each block delivered straight to its place in a larger tiled buffer.
#pragma pack(push, 1)
struct TraceControlRecord {
    uint16_t function; // word 0: 3
    uint16_t selector; // word 2: selector of the buffer that receives each block
    uint16_t count;    // word 4: 1
    uint16_t offset;   // word 6: where in that buffer the block goes (0: at its start)
    uint16_t defined;  // word 8: set by the facility; 0 when no system trace buffer is defined
};
#pragma pack(pop)

constexpr uint16_t TRACE_CONTROL_FUNCTION = 3;
constexpr uint16_t TRACE_CONTROL_COUNT = 1;
static_assert(sizeof(TraceControlRecord) == 10 && offsetof(TraceControlRecord, offset) == 6 &&
                  offsetof(TraceControlRecord, defined) == 8,
              "the control record's words 6 and 8");
