#include "tracefile/spoolheader.h"

#include <cstring>

const uint8_t ValidationKey[VALIDATION_KEY_SIZE] = {0x5A, 0xC3, 0x17, 0x8E, 0x42, 0x99,
                                                  0x3D, 0xE1, 0x06, 0x7B, 0xB4};

void BuildSpoolFileHeader(uint8_t* header, uint32_t length, const SpoolDateTime& dateTime)
{
    memcpy(header, &length, sizeof length);
    memcpy(header + SPOOL_HEADER_DATETIME_OFFSET, &dateTime, sizeof dateTime);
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

int CompareSpoolFileTimes(const uint8_t* a, const uint8_t* b)
{
    SpoolDateTime first;
    SpoolDateTime second;
    memcpy(&first, a + SPOOL_HEADER_DATETIME_OFFSET, sizeof first);
    memcpy(&second, b + SPOOL_HEADER_DATETIME_OFFSET, sizeof second);
    // Most significant first; the first field that differs decides.
    const int fields[7][2] = {
        {first.year, second.year},       {first.month, second.month},
        {first.day, second.day},         {first.hours, second.hours},
        {first.minutes, second.minutes}, {first.seconds, second.seconds},
        {first.hundredths, second.hundredths},
    };
    for (const auto& field : fields) {
        if (field[0] != field[1]) {
            return field[0] < field[1] ? -1 : 1;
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
