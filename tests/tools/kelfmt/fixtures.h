// Trace data made in memory with the documented byte layouts and the real CRC-32C: records,
// STDA copies (plain and wrapped), trace blocks, spool files of both modes and joined files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// 2026-12-22 15:49:27 UTC in nanoseconds since 1970; the tests run with TZ=UTC.
constexpr uint64_t BASE_TIME = 1797954567000000000ull;
constexpr uint64_t MILLISECOND = 1000000;

constexpr uint16_t TEST_STDA_END = 2047; // a small STDA: 2048 bytes
constexpr size_t STDA_START = 64;

struct RecordFields {
    uint8_t kind;
    uint16_t cpu;
    uint16_t major;
    uint16_t minor;
    uint32_t pid;
    uint32_t tid;
    uint64_t sequence;
    uint64_t timestamp;
};

std::string MakeRecord(const RecordFields& fields, const std::string& payload);

// A user event of process 100, thread 101, CPU 2, codes 7/8, at BASE_TIME + sequence ms.
std::string UserRecord(uint64_t sequence, const std::string& text, uint32_t pid = 100);

// A generated event of `size` bytes for generator counter `counter`.
std::string GeneratedRecord(uint64_t sequence, uint64_t counter, size_t size);

// A record of any kind at BASE_TIME + sequence ms.
std::string KindRecord(uint64_t sequence, uint8_t kind, const std::string& payload);

// An STDA copy of end + 1 bytes. Not wrapped: `records` lie from start + 5 on. Wrapped
// (beforeWrap not empty): `records` lie from start, and the records left from before the
// wrap lie behind them at `wrapGap` bytes of filler. Sequence numbers are taken from the
// records (firstSequence = oldest - overwritten; nextSequence = newest + 1), or are
// `emptySequence` when there are none.
struct StdaContent {
    std::vector<std::string> records;
    std::vector<std::string> beforeWrap;
    uint32_t overwritten;
    uint64_t emptySequence;
    uint16_t end;
    size_t wrapGap;
};
std::string MakeStda(const StdaContent& content);
std::string PlainStda(const std::vector<std::string>& records, uint32_t overwritten = 0);

// Stores the CRC-32C of an STDA copy, or of a trace block, after a test changed its bytes.
void RestampStda(std::string& stda);
void RestampBlock(std::string& block);

// A trace block of the records, firstSequence from the first (or `emptySequence`), marked
// lost with `recordsLost` when `lost`.
std::string MakeBlock(const std::vector<std::string>& records, bool lost = false,
                      uint32_t recordsLost = 0, uint64_t emptySequence = 0);

// The 26-byte header with a valid stamp for 2026-12-22 15:49:27 plus `hundredths`.
std::string SpoolHeader(uint32_t length, int hundredths = 0);

// Asynchronous spool file: the header and the STDA copy in a 64548-byte area (64574 bytes).
std::string AsyncSpoolFile(const std::string& stda, int hundredths = 0);
// Synchronous spool file: the header and the blocks back to back, at least 64574 bytes.
std::string SyncSpoolFile(const std::vector<std::string>& blocks, int hundredths = 0);
// The same of the records, as many to a trace block as fit.
std::string PackedSyncSpoolFile(const std::vector<std::string>& records, int hundredths = 0);
// TRACEBUF.TRC joined from payloads: length = size of the whole file.
std::string JoinedFile(const std::vector<std::string>& payloads);

// Little-endian words into a byte string, for tests that damage fields.
void PutWord16(std::string& bytes, size_t offset, uint16_t value);
void PutWord32(std::string& bytes, size_t offset, uint32_t value);
void PutWord64(std::string& bytes, size_t offset, uint64_t value);
