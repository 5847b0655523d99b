// The 26-byte header at the start of every spool file and of the combined file TRACEBUF.TRC,
// and the three operations that its writers and readers share. The operations work on the
// first 26 bytes of a caller's buffer; they do no input or output and cannot fail.
#pragma once

#include "platform/os2def.h"

#include <bit>
#include <cstddef>

static_assert(std::endian::native == std::endian::little,
              "spool files are little-endian and are written from memory as they are");

// Byte layout of the header; integers little-endian, no gaps.
#pragma pack(push, 1)
struct SpoolFileHeader {
    ULONG length;      // spool file: payload bytes behind the header, 0 = unused;
                       // joined TRACEBUF.TRC: size of the whole file, header included
    DATETIME dateTime; // when the payload was completed, as DosGetDateTime returned it
    UCHAR stamp[11];   // byte k = dateTime byte k XOR ValidationKey byte k
};
#pragma pack(pop)

constexpr ULONG SPOOL_HEADER_SIZE = 26;
constexpr size_t SPOOL_HEADER_DATETIME_OFFSET = 4;
constexpr size_t SPOOL_HEADER_STAMP_OFFSET = 15;
constexpr size_t VALIDATION_KEY_SIZE = 11;
static_assert(sizeof(SpoolFileHeader) == SPOOL_HEADER_SIZE, "the header is 26 bytes");
static_assert(offsetof(SpoolFileHeader, dateTime) == SPOOL_HEADER_DATETIME_OFFSET &&
                  offsetof(SpoolFileHeader, stamp) == SPOOL_HEADER_STAMP_OFFSET,
              "header field offsets");

// The 11 bytes mixed into every stamp. A constant of the file format, shared by every writer
// and reader of these files (also outside this program); it guards against foreign files, not
// against forgery, so it is no secret.
extern const UCHAR ValidationKey[VALIDATION_KEY_SIZE];

// Stores length, copies the date and time to offsets 4 ... 14 and computes the stamp.
void BuildSpoolFileHeader(UCHAR* header, ULONG length, const DATETIME& dateTime);

// True when all 11 stamp bytes match the date and time mixed with the key.
bool IsSpoolFileHeaderValid(const UCHAR* header);

// Negative, zero or positive as the date and time of a is earlier than, equal to or later than
// that of b: year, month, day, hours, minutes, seconds, hundredths. Time zone and day of the
// week take no part.
int CompareSpoolFileTimes(const UCHAR* a, const UCHAR* b);

// The header's length field.
ULONG SpoolFileLength(const UCHAR* header);
