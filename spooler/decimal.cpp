/*
 * Converts the leading number in a text to a 32-bit value, clamping instead of wrapping.
 */
#include "spooler/options.h"

#include <cctype>
#include <cstdint>

LONG ReadDecimal(const char* text)
{
    while (isspace(static_cast<unsigned char>(*text))) {
        text++;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        text++;
    }
    // Accumulate in 64 bits and stop growing once past the 32-bit range.
    int64_t value = 0;
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    while (isdigit(static_cast<unsigned char>(*text))) {
        // For "3000000000" the last digit takes value past 2147483647. Further digits are then
        // only skipped, and the limit is returned.
        if (value <= limit) {
            value = value * 10 + (*text - '0');
        }
        text++;
    }
    if (value > limit) {
        value = limit;
    }
    return static_cast<LONG>(negative ? -value : value);
}
