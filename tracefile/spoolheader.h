// The 26-byte header at the start of every spool file and of the combined file TRACEBUF.TRC,
// and the three operations that its writers and readers share. The operations work on the
// first 26 bytes of a caller's buffer; they do no input or output and cannot fail.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "spool files are little-endian and are written from memory as they are");

// The date and time stored in the header, byte for byte as the spooler's clock gave it: the
// first seven fields order files in time; time zone and day of the week are stored and
// stamped but never compared.
#pragma pack(push, 1)
struct SpoolDateTime {
    uint8_t hours;      // 0 ... 23
    uint8_t minutes;    // 0 ... 59
    uint8_t seconds;    // 0 ... 59
    uint8_t hundredths; // 0 ... 99
    uint8_t day;        // day of the month, 1 ... 31
    uint8_t month;      // 1 ... 12
    uint16_t year;      // for example 2026
    int16_t timezone;   // minutes west of UTC, -1 if unknown
    uint8_t weekday;    // 0 = Sunday ... 6 = Saturday
};

// Byte layout of the header; integers little-endian, no gaps.
struct SpoolFileHeader {
    uint32_t length;        // spool file: payload bytes behind the header, 0 = unused;
                            // joined TRACEBUF.TRC: size of the whole file, header included
    SpoolDateTime dateTime; // when the payload was completed
    uint8_t stamp[11];      // byte k = dateTime byte k XOR ValidationKey byte k
};
#pragma pack(pop)

constexpr uint32_t SPOOL_HEADER_SIZE = 26;
constexpr size_t SPOOL_HEADER_DATETIME_OFFSET = 4;
constexpr size_t SPOOL_HEADER_STAMP_OFFSET = 15;
constexpr size_t VALIDATION_KEY_SIZE = 11;
static_assert(sizeof(SpoolDateTime) == VALIDATION_KEY_SIZE &&
                  offsetof(SpoolDateTime, year) == 6 && offsetof(SpoolDateTime, timezone) == 8 &&
                  offsetof(SpoolDateTime, weekday) == 10,
              "the date and time are 11 bytes");
static_assert(sizeof(SpoolFileHeader) == SPOOL_HEADER_SIZE, "the header is 26 bytes");
static_assert(offsetof(SpoolFileHeader, dateTime) == SPOOL_HEADER_DATETIME_OFFSET &&
                  offsetof(SpoolFileHeader, stamp) == SPOOL_HEADER_STAMP_OFFSET,
              "header field offsets");

// The 11 bytes mixed into every stamp. A constant of the file format, shared by every writer
// and reader of these files (also outside this program); it guards against foreign files, not
// against forgery, so it is no secret.
extern const uint8_t ValidationKey[VALIDATION_KEY_SIZE];

// Stores length, copies the date and time to offsets 4 ... 14 and computes the stamp.
void BuildSpoolFileHeader(uint8_t* header, uint32_t length, const SpoolDateTime& dateTime);

// True when all 11 stamp bytes match the date and time mixed with the key.
bool IsSpoolFileHeaderValid(const uint8_t* header);

// Negative, zero or positive as the date and time of a is earlier than, equal to or later than
// that of b: year, month, day, hours, minutes, seconds, hundredths. Time zone and day of the
// week take no part.
int CompareSpoolFileTimes(const uint8_t* a, const uint8_t* b);

// The header's length field.
uint32_t SpoolFileLength(const uint8_t* header);
