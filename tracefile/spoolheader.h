// The 26-byte header at the start of every spool file and of the combined file TRACEBUF.TRC,
// and the three operations that its writers and readers share. The operations work on the
// first 26 bytes of a caller's buffer; they do no input or output and cannot fail.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "spool files are little-endian and are written from memory as they are");

constexpr uint32_t SPOOL_HEADER_SIZE = 26;
constexpr size_t SPOOL_HEADER_DATETIME_OFFSET = 4;
constexpr size_t SPOOL_HEADER_STAMP_OFFSET = 15;
constexpr size_t VALIDATION_KEY_SIZE = 11;

// The date and time, 11 bytes stored as the spooler's clock gave them (the platform's DATETIME
// record, DosGetDateTime's result). The format reads only the seven fields that order files in
// time; time zone (a signed 16-bit word at 8) and day of the week (at 10) are stored and
// stamped but never compared. Offsets within the 11 bytes:
constexpr size_t SPOOL_DATETIME_SIZE = 11;
constexpr size_t SPOOL_DATETIME_HOURS = 0;
constexpr size_t SPOOL_DATETIME_MINUTES = 1;
constexpr size_t SPOOL_DATETIME_SECONDS = 2;
constexpr size_t SPOOL_DATETIME_HUNDREDTHS = 3;
constexpr size_t SPOOL_DATETIME_DAY = 4;
constexpr size_t SPOOL_DATETIME_MONTH = 5;
constexpr size_t SPOOL_DATETIME_YEAR = 6; // unsigned 16-bit

// Byte layout of the header; integers little-endian, no gaps.
#pragma pack(push, 1)
struct SpoolFileHeader {
    uint32_t length;                       // spool file: payload bytes behind the header,
                                           // 0 = unused; joined TRACEBUF.TRC: size of the
                                           // whole file, header included
    uint8_t dateTime[SPOOL_DATETIME_SIZE]; // when the payload was completed
    uint8_t stamp[VALIDATION_KEY_SIZE];    // byte k = dateTime byte k XOR ValidationKey byte k
};
#pragma pack(pop)

static_assert(sizeof(SpoolFileHeader) == SPOOL_HEADER_SIZE, "the header is 26 bytes");
static_assert(offsetof(SpoolFileHeader, dateTime) == SPOOL_HEADER_DATETIME_OFFSET &&
                  offsetof(SpoolFileHeader, stamp) == SPOOL_HEADER_STAMP_OFFSET,
              "header field offsets");
static_assert(SPOOL_DATETIME_SIZE == VALIDATION_KEY_SIZE, "the stamp covers the date and time");

// The 11 bytes mixed into every stamp. A constant of the file format, shared by every writer
// and reader of these files (also outside this program); it guards against foreign files, not
// against forgery, so it is no secret.
extern const uint8_t ValidationKey[VALIDATION_KEY_SIZE];

// Stores length, copies the 11 bytes of date and time to offsets 4 ... 14 and computes the
// stamp.
void BuildSpoolFileHeader(uint8_t* header, uint32_t length, const uint8_t* dateTime);

// True when all 11 stamp bytes match the date and time mixed with the key.
bool IsSpoolFileHeaderValid(const uint8_t* header);

// Negative, zero or positive as the date and time of a is earlier than, equal to or later than
// that of b: year, month, day, hours, minutes, seconds, hundredths. Time zone and day of the
// week take no part.
int CompareSpoolFileTimes(const uint8_t* a, const uint8_t* b);

// The header's length field.
uint32_t SpoolFileLength(const uint8_t* header);
