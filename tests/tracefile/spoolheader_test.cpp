// Header operations on hand-made headers, built from the platform's DATETIME as the spooler
// builds them: the stamp, its test, and the order in time.
#include "spooler/spoolheadertime.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The arguments run from year down to hundredths, as times are compared, while the built header
// stores hours first and the year after the month. Nothing is checked for range, which lets a test
// pass a year such as 0x8000.
DATETIME MakeDateTime(USHORT year, UCHAR month, UCHAR day, UCHAR hours, UCHAR minutes,
                      UCHAR seconds, UCHAR hundredths, SHORT timezone = -60, UCHAR weekday = 2)
{
    DATETIME dateTime;
    dateTime.hours = hours;
    dateTime.minutes = minutes;
    dateTime.seconds = seconds;
    dateTime.hundredths = hundredths;
    dateTime.day = day;
    dateTime.month = month;
    dateTime.year = year;
    dateTime.timezone = timezone;
    dateTime.weekday = weekday;
    return dateTime;
}

// Wrapping the array in a struct lets a whole header be returned and copied by assignment, so a
// test can damage a copy and keep the original.
struct Header {
    UCHAR bytes[SPOOL_HEADER_SIZE];
};

Header MakeHeader(ULONG length, const DATETIME& dateTime)
{
    Header header;
    // The filler makes a byte that BuildSpoolFileHeader leaves unwritten show up as 0xEE instead
    // of passing by chance as a zero.
    memset(header.bytes, 0xEE, sizeof header.bytes);
    BuildSpoolFileHeader(header.bytes, length, dateTime);
    return header;
}

TEST(SpoolFileHeader, BuildLaysOutLengthDateTimeAndStamp)
{
    DATETIME dateTime = MakeDateTime(2026, 12, 22, 14, 9, 59, 99, -60, 2);
    Header header = MakeHeader(0x01020304, dateTime);

    // Numbers of more than one byte are stored low byte first: the length 0x01020304 as 04 03 02
    // 01, the year 2026 (0x07EA) as EA 07, and the time zone -60 (0xFFC4) as C4 FF.
    const UCHAR expectedFront[15] = {0x04, 0x03, 0x02, 0x01, 14, 9, 59, 99, 22, 12,
                                     0xEA, 0x07, 0xC4, 0xFF, 2};
    EXPECT_EQ(memcmp(header.bytes, expectedFront, sizeof expectedFront), 0);
    // Stamp byte k, at offset 15 + k, is date-time byte k, at offset 4 + k, XORed with key byte k.
    // Each stamp byte thus depends on one date-time byte only.
    for (size_t k = 0; k < VALIDATION_KEY_SIZE; k++) {
        EXPECT_EQ(header.bytes[15 + k], expectedFront[4 + k] ^ ValidationKey[k]) << "byte " << k;
    }
    EXPECT_EQ(SpoolFileLength(header.bytes), 0x01020304u);
    EXPECT_TRUE(IsSpoolFileHeaderValid(header.bytes));
}

TEST(SpoolFileHeader, StampCoversEveryDateTimeByteAndNothingElse)
{
    Header built = MakeHeader(300, MakeDateTime(2026, 1, 2, 3, 4, 5, 6));
    // A changed length still passes: the stamp covers only the date and time.
    Header lengthChanged = built;
    // This turns the length 300 (0x0000012C) into 0x800001D3.
    lengthChanged.bytes[0] ^= 0xFF;
    lengthChanged.bytes[3] ^= 0x80;
    EXPECT_TRUE(IsSpoolFileHeaderValid(lengthChanged.bytes));

    // Any one of the 11 date-time bytes changed, time zone and weekday included, fails; so
    // does any one stamp byte changed.
    for (size_t k = 0; k < VALIDATION_KEY_SIZE; k++) {
        // Each round starts from a fresh copy, so exactly one byte differs from the valid header.
        // As the stamp is a bytewise XOR, one flipped bit on either side is enough to break the
        // match.
        Header dateChanged = built;
        dateChanged.bytes[SPOOL_HEADER_DATETIME_OFFSET + k] ^= 0x01;
        EXPECT_FALSE(IsSpoolFileHeaderValid(dateChanged.bytes)) << "date-time byte " << k;
        Header stampChanged = built;
        stampChanged.bytes[SPOOL_HEADER_STAMP_OFFSET + k] ^= 0x40;
        EXPECT_FALSE(IsSpoolFileHeaderValid(stampChanged.bytes)) << "stamp byte " << k;
    }
}

TEST(SpoolFileHeader, ForeignAndBlankHeadersFailTheStampTest)
{
    // For a date and time of zeros the matching stamp would be the key itself, so a stamp of zeros
    // does not pass.
    Header zeros;
    memset(zeros.bytes, 0, sizeof zeros.bytes);
    EXPECT_FALSE(IsSpoolFileHeaderValid(zeros.bytes));
    Header text;
    // The literal is 26 bytes with its closing zero: as many as 4 of length, 11 of date and time
    // and 11 of stamp. A shorter text would make memcpy read past its end.
    memcpy(text.bytes, "This is not a spool file!", SPOOL_HEADER_SIZE);
    EXPECT_FALSE(IsSpoolFileHeaderValid(text.bytes));
}

TEST(SpoolFileHeader, TimesCompareYearFirstThenDownToHundredths)
{
    struct Case {
        const char* what;
        DATETIME earlier;
        DATETIME later;
    };
    // In the cases before the hundredths, the earlier time has the larger values in lower fields,
    // so a comparison that looks at those first gets the order wrong. In the last case 0x8000
    // would be negative as a signed 16-bit number and sort before 0x7FFF.
    const Case cases[] = {
        {"year decides before every other field", MakeDateTime(2025, 12, 31, 23, 59, 59, 99),
         MakeDateTime(2026, 1, 1, 0, 0, 0, 0)},
        {"month before day", MakeDateTime(2026, 1, 31, 23, 59, 59, 99),
         MakeDateTime(2026, 2, 1, 0, 0, 0, 0)},
        {"day before hours", MakeDateTime(2026, 3, 1, 23, 59, 59, 99),
         MakeDateTime(2026, 3, 2, 0, 0, 0, 0)},
        {"hours before minutes", MakeDateTime(2026, 3, 2, 9, 59, 59, 99),
         MakeDateTime(2026, 3, 2, 10, 0, 0, 0)},
        {"minutes before seconds", MakeDateTime(2026, 3, 2, 10, 4, 59, 99),
         MakeDateTime(2026, 3, 2, 10, 5, 0, 0)},
        {"seconds before hundredths", MakeDateTime(2026, 3, 2, 10, 5, 6, 99),
         MakeDateTime(2026, 3, 2, 10, 5, 7, 0)},
        {"hundredths", MakeDateTime(2026, 3, 2, 10, 5, 7, 41),
         MakeDateTime(2026, 3, 2, 10, 5, 7, 42)},
        {"year compared as unsigned 16-bit", MakeDateTime(0x7FFF, 1, 1, 0, 0, 0, 0),
         MakeDateTime(0x8000, 1, 1, 0, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        Header a = MakeHeader(1, c.earlier);
        Header b = MakeHeader(1, c.later);
        // Both directions are tested, so a result with a fixed sign cannot pass; only the sign
        // counts, not the value.
        EXPECT_LT(CompareSpoolFileTimes(a.bytes, b.bytes), 0) << c.what;
        EXPECT_GT(CompareSpoolFileTimes(b.bytes, a.bytes), 0) << c.what;
    }
}

TEST(SpoolFileHeader, TimeZoneAndWeekdayTakeNoPartInTheOrder)
{
    // The lengths differ too, and the result must still be 0. Times are compared as they stand,
    // without converting them to a common time zone.
    Header a = MakeHeader(100, MakeDateTime(2026, 6, 1, 12, 0, 0, 50, -120, 1));
    Header b = MakeHeader(200, MakeDateTime(2026, 6, 1, 12, 0, 0, 50, 300, 5));
    EXPECT_EQ(CompareSpoolFileTimes(a.bytes, b.bytes), 0);
    EXPECT_EQ(CompareSpoolFileTimes(b.bytes, a.bytes), 0);
    // The stamp still covers them, so both remain individually valid.
    EXPECT_TRUE(IsSpoolFileHeaderValid(a.bytes));
    EXPECT_TRUE(IsSpoolFileHeaderValid(b.bytes));
}

} // namespace
