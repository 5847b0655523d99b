// --since and --until values: a local date and time, or seconds since 1970.
#include "tools/kelfmt/kelfmt.h"

#include <ctime>

namespace {

constexpr uint64_t NANOSECONDS_PER_SECOND = 1000000000;
constexpr int FRACTION_DIGITS = 9;

// Reads exactly `digits` decimal digits at *text.
bool ReadDigits(const char** text, int digits, int* value)
{
    int result = 0;
    for (int i = 0; i < digits; i++) {
        char c = (*text)[i];
        if (c < '0' || c > '9') {
            return false;
        }
        result = result * 10 + (c - '0');
    }
    *text += digits;
    *value = result;
    return true;
}

// Reads ".DIGITS" (up to nine digits) if it is there, as nanoseconds.
bool ReadFraction(const char** text, uint64_t* nanoseconds)
{
    *nanoseconds = 0;
    if (**text != '.') {
        return true;
    }
    (*text)++;
    int digits = 0;
    uint64_t scale = NANOSECONDS_PER_SECOND;
    while (**text >= '0' && **text <= '9') {
        if (++digits > FRACTION_DIGITS) {
            return false;
        }
        scale /= 10;
        *nanoseconds += static_cast<uint64_t>(**text - '0') * scale;
        (*text)++;
    }
    return digits > 0;
}

bool ParseSecondsSince1970(const char* text, uint64_t* nanoseconds)
{
    uint64_t seconds = 0;
    const char* at = text;
    if (*at < '0' || *at > '9') {
        return false;
    }
    while (*at >= '0' && *at <= '9') {
        seconds = seconds * 10 + static_cast<uint64_t>(*at - '0');
        // Beyond this the nanoseconds leave 64 bits.
        if (seconds > UINT64_MAX / NANOSECONDS_PER_SECOND - 1) {
            return false;
        }
        at++;
    }
    uint64_t fraction = 0;
    if (!ReadFraction(&at, &fraction) || *at != '\0') {
        return false;
    }
    *nanoseconds = seconds * NANOSECONDS_PER_SECOND + fraction;
    return true;
}

bool ParseLocalDateTime(const char* text, uint64_t* nanoseconds)
{
    const char* at = text;
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    uint64_t fraction = 0;
    if (!ReadDigits(&at, 4, &year) || *at++ != '-' || !ReadDigits(&at, 2, &month) ||
        *at++ != '-' || !ReadDigits(&at, 2, &day)) {
        return false;
    }
    if (*at == ' ' || *at == 'T') {
        at++;
        if (!ReadDigits(&at, 2, &hour) || *at++ != ':' || !ReadDigits(&at, 2, &minute)) {
            return false;
        }
        if (*at == ':') {
            at++;
            if (!ReadDigits(&at, 2, &second) || !ReadFraction(&at, &fraction)) {
                return false;
            }
        }
    }
    if (*at != '\0' || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 60) {
        return false;
    }
    struct tm local = {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1; // whether summer time applies is for the C library to find
    time_t seconds = mktime(&local);
    // mktime moves a day that the month does not have into the next month.
    if (seconds < 0 || local.tm_mday != day || local.tm_mon != month - 1) {
        return false;
    }
    *nanoseconds = static_cast<uint64_t>(seconds) * NANOSECONDS_PER_SECOND + fraction;
    return true;
}

} // namespace

bool ParseTimeArgument(const char* text, uint64_t* nanoseconds)
{
    tzset();
    // A date has its dash at position 4; a number of seconds has none.
    for (const char* at = text; *at != '\0'; at++) {
        if (*at == '-') {
            return ParseLocalDateTime(text, nanoseconds);
        }
    }
    return ParseSecondsSince1970(text, nanoseconds);
}
