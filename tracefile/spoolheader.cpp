/*
 * Builds, checks and compares spool file headers in plain byte buffers. Building and checking
 * apply the same XOR to the date and time, so changing either those bytes or the stamp alone makes
 * the check fail. The length takes no part in the stamp or in the comparison.
 */
#include "tracefile/spoolheader.h"

#include <cstring>

const uint8_t ValidationKey[VALIDATION_KEY_SIZE] = {0x5A, 0xC3, 0x17, 0x8E, 0x42, 0x99,
                                                  0x3D, 0xE1, 0x06, 0x7B, 0xB4};

void BuildSpoolFileHeader(uint8_t* header, uint32_t length, const uint8_t* dateTime)
{
    memcpy(header, &length, sizeof length);
    memcpy(header + SPOOL_HEADER_DATETIME_OFFSET, dateTime, SPOOL_DATETIME_SIZE);
    // Reads the date and time back from the header, so the copy above must come first. An hours
    // byte of 0x0E gives 0x0E ^ 0x5A = 0x54 at offset 15.
    for (size_t k = 0; k < VALIDATION_KEY_SIZE; k++) {
        header[SPOOL_HEADER_STAMP_OFFSET + k] =
            static_cast<uint8_t>(header[SPOOL_HEADER_DATETIME_OFFSET + k] ^ ValidationKey[k]);
    }
}

bool IsSpoolFileHeaderValid(const uint8_t* header)
{
    for (size_t k = 0; k < VALIDATION_KEY_SIZE; k++) {
        uint8_t expected =
            static_cast<uint8_t>(header[SPOOL_HEADER_DATETIME_OFFSET + k] ^ ValidationKey[k]);
        if (header[SPOOL_HEADER_STAMP_OFFSET + k] != expected) {
            return false;
        }
    }
    return true;
}

// A field of the date and time at `offset`, one byte or (the year) a 16-bit word.
static unsigned DateTimeField(const uint8_t* header, size_t offset)
{
    const uint8_t* dateTime = header + SPOOL_HEADER_DATETIME_OFFSET;
    if (offset != SPOOL_DATETIME_YEAR) {
        return dateTime[offset];
    }
    // Copied bytewise because the caller's buffer may have any alignment.
    uint16_t year;
    memcpy(&year, dateTime + offset, sizeof year);
    return year;
}

int CompareSpoolFileTimes(const uint8_t* a, const uint8_t* b)
{
    // Most significant first; the first field that differs decides.
    static const size_t fields[] = {SPOOL_DATETIME_YEAR,    SPOOL_DATETIME_MONTH,
                                    SPOOL_DATETIME_DAY,     SPOOL_DATETIME_HOURS,
                                    SPOOL_DATETIME_MINUTES, SPOOL_DATETIME_SECONDS,
                                    SPOOL_DATETIME_HUNDREDTHS};
    // A memcmp would not order these, since hours are stored first and the year last of the seven.
    // For 31 December 2023 against 1 January 2024 the year gives -1 before month or day is looked
    // at.
    for (size_t offset : fields) {
        unsigned first = DateTimeField(a, offset);
        unsigned second = DateTimeField(b, offset);
        if (first != second) {
            return first < second ? -1 : 1;
        }
    }
    return 0;
}

uint32_t SpoolFileLength(const uint8_t* header)
{
    uint32_t length;
    memcpy(&length, header, sizeof length);
    return length;
}
