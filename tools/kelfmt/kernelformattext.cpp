// The text of a format as the parser may see it. The parser reads bytes as signed characters
// and stops at NUL bytes in some places but not in others, so anything but printable ASCII,
// tabs and newlines is refused before it gets there; the record already bounds the length.
#include "tools/kelfmt/kernelformat.h"

bool IsFormatTextPrintable(const uint8_t* text, size_t length)
{
    if (length == 0) {
        return false;
    }
    for (size_t i = 0; i < length; i++) {
        uint8_t byte = text[i];
        if ((byte < 0x20 || byte > 0x7E) && byte != '\t' && byte != '\n') {
            return false;
        }
    }
    return true;
}
