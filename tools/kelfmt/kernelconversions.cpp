// The conversions of a print format paired with their arguments, as libtraceevent pairs them
// when it parses an event: a '*' takes an argument of its own, a conversion letter it does not
// know is printed as text and takes none. Each conversion that goes to printf as it is written
// must be of a plain shape (flags, width, precision, length, letter, in that order) with a
// width and precision that stay small, so that no conversion can make the text of an event
// grow beyond bounds or read an argument as another type.
#include "tools/kelfmt/kernelformat.h"

extern "C" {
#include <traceevent/event-parse.h>
}

#include <cstring>

namespace {

// The conversion as the library copies it for printf holds at most this many characters.
constexpr size_t MAX_CONVERSION_TEXT = 30;

// How many characters behind "%p" belong to the conversion, as the library counts them.
size_t PointerSuffixLength(const char* suffix)
{
    switch (suffix[0]) {
    case 'F':
    case 'S':
    case 'f':
    case 's':
        return 1;
    case 'M':
    case 'm':
        return suffix[1] == 'R' || suffix[1] == 'F' ? 2 : 1;
    case 'I':
    case 'i': {
        size_t length = 0;
        size_t index = 2;
        switch (suffix[1]) {
        case 'S':
            while (suffix[index] == 'p' || suffix[index] == 'f' || suffix[index] == 's') {
                length++;
                index++;
            }
            [[fallthrough]];
        case '4':
            if (suffix[index] == 'h' || suffix[index] == 'n' || suffix[index] == 'l' ||
                suffix[index] == 'b') {
                length++;
                index++;
            }
            if (suffix[1] == '4') {
                length++;
                break;
            }
            [[fallthrough]];
        case '6':
            if (suffix[index] == 'c') {
                length++;
            }
            length++;
            break;
        }
        return length + 1;
    }
    case 'U':
        return suffix[1] == 'L' || suffix[1] == 'l' || suffix[1] == 'B' || suffix[1] == 'b' ? 2
                                                                                         : 1;
    case 'h':
        return suffix[1] == 'C' || suffix[1] == 'D' || suffix[1] == 'N' ? 2 : 1;
    default:
        return 0;
    }
}

// A decimal number of at most `digits` characters at *at, moved past; its value.
uint32_t TakeDigits(const char** at, int* digits)
{
    uint32_t value = 0;
    *digits = 0;
    while (**at >= '0' && **at <= '9') {
        if (*digits < 9) {
            value = value * 10 + static_cast<uint32_t>(**at - '0');
        }
        (*digits)++;
        (*at)++;
    }
    return value;
}

// Whether the conversion text from '%' to its letter (which ends it) is of the plain shape
// printf reads as one conversion of the type the library passes, and small.
bool IsConversionPlain(const char* text, size_t length, ConversionKind kind, StarKind* star)
{
    if (length > MAX_CONVERSION_TEXT) {
        return false;
    }
    const char* end = text + length - 1; // the conversion letter
    const char* at = text + 1;
    while (at < end && (*at == '#' || *at == '-' || *at == '0')) {
        at++;
    }
    *star = STAR_NONE;
    int digits = 0;
    if (*at == '*') {
        *star = STAR_WIDTH;
        at++;
    } else if (TakeDigits(&at, &digits) > MAX_CONVERSION_WIDTH || digits > 3) {
        return false;
    }
    if (*at == '.') {
        at++;
        if (*at == '*') {
            if (*star != STAR_NONE) {
                return false;
            }
            *star = STAR_PRECISION;
            at++;
        } else {
            uint32_t precision = TakeDigits(&at, &digits);
            // A string's precision only limits what is read of it.
            if (kind == CONVERSION_NUMBER && (precision > MAX_CONVERSION_WIDTH || digits > 3)) {
                return false;
            }
            if (digits > 9) {
                return false;
            }
        }
    }
    if (kind == CONVERSION_NUMBER) {
        static const char* const lengths[] = {"hh", "h", "ll", "l", "L", "z", "Z"};
        for (const char* modifier : lengths) {
            size_t size = strlen(modifier);
            if (static_cast<size_t>(end - at) >= size && strncmp(at, modifier, size) == 0) {
                at += size;
                break;
            }
        }
    }
    return at == end;
}

// Text outside conversions, up to the next '%' that is not "%%": how many characters the
// library takes for it.
size_t TakeText(const char* format, bool* sound)
{
    size_t taken = 0;
    for (const char* at = format; *at != '\0'; at++) {
        if (*at == '\\') {
            // The library steps over the character behind a backslash, even an ending NUL.
            if (at[1] == '\0') {
                *sound = false;
                return taken + 1;
            }
            at++;
            taken++;
        } else if (*at == '%') {
            if (at[1] != '%') {
                break;
            }
            at++;
            taken++;
        }
        taken++;
    }
    return taken;
}

// One conversion from its '%': what the library takes of the format, pairing the conversion
// with the next argument(s).
size_t TakeConversion(const char* format, struct tep_print_arg** argument, KernelFormat& out,
                      bool* sound)
{
    const char* start = format;
    struct tep_print_arg* starArgument = nullptr;
    size_t taken = 1;
    for (const char* at = format + 1; *at != '\0'; at++) {
        ConversionKind kind;
        switch (*at) {
        case '#':
        case 'h':
        case 'l':
        case 'L':
        case 'z':
        case 'Z':
        case '.':
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            taken++;
            continue;
        case '*':
            // Two '*' or none left fail the library's own parse; such events list their fields.
            if (*argument == nullptr || starArgument != nullptr) {
                *sound = false;
                return taken;
            }
            starArgument = *argument;
            *argument = (*argument)->next;
            taken++;
            continue;
        case 'p':
            kind = CONVERSION_POINTER;
            break;
        case 'd':
        case 'u':
        case 'i':
        case 'x':
        case 'X':
        case 'o':
            kind = CONVERSION_NUMBER;
            break;
        case 's':
            kind = CONVERSION_STRING;
            break;
        default:
            // Printed as ">c<"; the argument is not taken.
            return taken + 1;
        }
        if (*argument == nullptr) {
            *sound = false;
            return taken;
        }
        PrintConversion conversion{kind, STAR_NONE, 0, 0, *argument, starArgument, true, 0};
        size_t length;
        if (kind == CONVERSION_POINTER) {
            // The library looks at the letters behind 'p' only as far as they belong to the
            // conversion.
            size_t suffix = PointerSuffixLength(at + 1);
            conversion.pointerKind = suffix >= 1 ? at[1] : 0;
            conversion.pointerVariant = suffix >= 2 ? at[2] : 0;
            at += suffix;
            taken += suffix;
            length = static_cast<size_t>(at + 1 - start);
            // The star of a pointer is a count of bytes, not a width.
            conversion.star = starArgument != nullptr ? STAR_WIDTH : STAR_NONE;
            *sound = *sound && length <= MAX_CONVERSION_TEXT + 1;
        } else {
            length = static_cast<size_t>(at + 1 - start);
            *sound = *sound && IsConversionPlain(start, length, kind, &conversion.star);
        }
        out.conversions.push_back(conversion);
        *argument = (*argument)->next;
        return taken + 1;
    }
    return taken;
}

} // namespace

bool ListPrintConversions(KernelFormat& format)
{
    const char* at = format.event->print_fmt.format;
    struct tep_print_arg* argument = format.event->print_fmt.args;
    size_t left = strlen(at);
    bool sound = true;
    format.conversions.clear();
    while (*at != '\0' && sound) {
        size_t taken = at[0] == '%' && at[1] != '%' ? TakeConversion(at, &argument, format, &sound)
                                                    : TakeText(at, &sound);
        if (taken >= left) {
            break;
        }
        left -= taken;
        at += taken;
    }
    MarkConversionsToCheck(format);
    return sound;
}
