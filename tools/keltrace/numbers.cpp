/*
 * Turns option text into numbers from left to right. ReadDigits moves the caller's pointer past
 * the digits it took, so that ParseNumber can demand the end of the text there and ParseSeconds
 * can go on at the point. A caller may use the result only after true: ParseNumber on "12x" has
 * already stored 12 when it returns false.
 */
#include "tools/keltrace/numbers.h"

static int DigitValue(char c, unsigned base)
{
    // The -1 also answers the terminating zero, which is how ReadDigits stops at the end of the
    // text.
    int value = -1;
    if (c >= '0' && c <= '9') {
        value = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
        value = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
    }
    return value;
}

// Reads digits of `base` from *text up to a character that is none; false on overflow of
// `maximum` or when there are no digits.
static bool ReadDigits(const char** text, unsigned base, uint64_t maximum, uint64_t* value)
{
    const char* at = *text;
    uint64_t result = 0;
    int digit;
    while ((digit = DigitValue(*at, base)) >= 0) {
        // Tested before multiplying, so that result itself cannot wrap. With maximum 65535 and
        // 6553 read so far, a 5 passes (65530 / 10 = 6553) and a 6 is refused (65529 / 10 = 6552).
        if (result > (maximum - static_cast<uint64_t>(digit)) / base) {
            return false;
        }
        result = result * base + static_cast<uint64_t>(digit);
        at++;
    }
    if (at == *text) {
        return false;
    }
    *text = at;
    *value = result;
    return true;
}

bool ParseNumber(const char* text, uint64_t maximum, uint64_t* value)
{
    unsigned base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    return ReadDigits(&text, base, maximum, value) && *text == '\0';
}

bool ParseSeconds(const char* text, uint64_t maximumSeconds, uint64_t* nanoseconds)
{
    uint64_t seconds = 0;
    if (!ReadDigits(&text, 10, maximumSeconds, &seconds)) {
        return false;
    }
    uint64_t fraction = 0;
    if (*text == '.') {
        text++;
        // "10." is refused: a point needs at least one digit behind it.
        if (*text < '0' || *text > '9') {
            return false;
        }
        // The first digit behind the point is worth 100000000 ns, and each further one a tenth of
        // that: "0.25" gives 200000000 + 50000000. After nine digits scale is 0, so a tenth digit
        // is refused rather than dropped.
        uint64_t scale = 100000000;
        for (; *text >= '0' && *text <= '9'; text++) {
            if (scale == 0) {
                return false;
            }
            fraction += static_cast<uint64_t>(*text - '0') * scale;
            scale /= 10;
        }
    }
    if (*text != '\0') {
        return false;
    }
    *nanoseconds = seconds * 1000000000u + fraction;
    return true;
}
