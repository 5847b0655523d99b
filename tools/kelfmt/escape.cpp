#include "tools/kelfmt/escape.h"

#include "tools/kelfmt/outputsink.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

size_t Utf8SequenceLength(const uint8_t* bytes, size_t left, uint32_t* codePoint)
{
    uint8_t lead = bytes[0];
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    size_t length;
    uint32_t value;
    uint32_t smallest;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        smallest = 0x10000;
    } else {
        return 0;
    }
    if (left < length) {
        return 0;
    }
    for (size_t i = 1; i < length; i++) {
        if ((bytes[i] & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (bytes[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (value < smallest || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
        return 0;
    }
    *codePoint = value;
    return length;
}

static void PutHexEscape(OutputSink& sink, uint8_t byte)
{
    PutChar(sink, '\\');
    PutChar(sink, 'x');
    PutHexByte(sink, byte);
}

// Bytes that go out as they are: printable ASCII but for the backslash (and the quote, in
// quoted text). Bit 0: in quoted text, bit 1: in text without quotes.
struct PlainBytes {
    uint8_t kinds[256];
};

static constexpr PlainBytes MakePlainBytes()
{
    PlainBytes plain{};
    for (int byte = 0x20; byte < 0x7F; byte++) {
        if (byte != '\\') {
            plain.kinds[byte] = byte == '"' ? 2 : 3;
        }
    }
    return plain;
}

static constexpr PlainBytes PLAIN_BYTES = MakePlainBytes();

static inline bool IsPlain(uint8_t byte, bool quoted)
{
    return (PLAIN_BYTES.kinds[byte] & (quoted ? 1 : 2)) != 0;
}

// Eight bytes at a time: whether any byte of the word is below 0x20, 0x80 or above, or one of
// the two to escape (each given in every byte of its word; the same byte twice for one).
static inline bool HasSpecialByte(uint64_t word, uint64_t first, uint64_t second, bool del)
{
    constexpr uint64_t ONES = 0x0101010101010101ull;
    constexpr uint64_t HIGHS = 0x8080808080808080ull;
    uint64_t below = (word - 0x20 * ONES) & ~word & HIGHS;
    uint64_t isFirst = word ^ first;
    uint64_t isSecond = word ^ second;
    uint64_t isDel = word ^ (0x7F * ONES);
    uint64_t equal = ((isFirst - ONES) & ~isFirst) | ((isSecond - ONES) & ~isSecond) |
                     (del ? (isDel - ONES) & ~isDel : 0);
    return ((below | (equal & HIGHS)) | (word & HIGHS)) != 0;
}

// Sixteen bytes at a time where the machine has SSE2: the bytes of [0x20, 0x20 + span] other
// than the backslash and `other` are plain; the count of plain bytes from `bytes`, up to
// `size`, ending at the first that is not, or at the last whole block of sixteen.
static inline size_t PlainBlocksLength(const uint8_t* bytes, size_t size, uint8_t span,
                                       char other)
{
    size_t at = 0;
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi8(0x20);
    const __m128i top = _mm_set1_epi8(static_cast<char>(span));
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i second = _mm_set1_epi8(other);
    while (size - at >= 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        __m128i shifted = _mm_sub_epi8(block, low);
        __m128i inRange = _mm_cmpeq_epi8(_mm_min_epu8(shifted, top), shifted);
        __m128i escaped = _mm_or_si128(_mm_cmpeq_epi8(block, backslash),
                                       _mm_cmpeq_epi8(block, second));
        unsigned plain = static_cast<unsigned>(_mm_movemask_epi8(inRange)) &
                         ~static_cast<unsigned>(_mm_movemask_epi8(escaped)) & 0xFFFFu;
        if (plain != 0xFFFFu) {
            return at + static_cast<size_t>(__builtin_ctz(~plain));
        }
        at += 16;
    }
#else
    (void)bytes;
    (void)size;
    (void)span;
    (void)other;
#endif
    return at;
}

// The length of the plain text at `bytes`: whole blocks and words first, then byte by byte.
static inline size_t PlainLength(const uint8_t* bytes, size_t size, bool quoted)
{
    constexpr uint64_t ONES = 0x0101010101010101ull;
    uint64_t first = '\\' * ONES;
    uint64_t second = (quoted ? '"' : '\\') * ONES;
    size_t at = PlainBlocksLength(bytes, size, 0x7E - 0x20, quoted ? '"' : '\\');
    if (size - at >= 16) {
        return at; // the block held a byte that is not plain
    }
    while (size - at >= 8) {
        uint64_t word;
        memcpy(&word, bytes + at, sizeof word);
        if (HasSpecialByte(word, first, second, true)) {
            break;
        }
        at += 8;
    }
    while (at < size && IsPlain(bytes[at], quoted)) {
        at++;
    }
    return at;
}

// The same for a JSON string, in which the quote and the backslash are escaped and DEL is not.
static inline size_t JsonPlainLength(const uint8_t* bytes, size_t size)
{
    constexpr uint64_t ONES = 0x0101010101010101ull;
    size_t at = PlainBlocksLength(bytes, size, 0x7F - 0x20, '"');
    if (size - at >= 16) {
        return at;
    }
    while (size - at >= 8) {
        uint64_t word;
        memcpy(&word, bytes + at, sizeof word);
        if (HasSpecialByte(word, '\\' * ONES, '"' * ONES, false)) {
            break;
        }
        at += 8;
    }
    while (at < size && bytes[at] >= 0x20 && bytes[at] < 0x80 && bytes[at] != '"' &&
           bytes[at] != '\\') {
        at++;
    }
    return at;
}

bool IsPlainKernelTextOf(const uint8_t* bytes, size_t length)
{
    return PlainLength(bytes, length, false) == length;
}

// Printable characters as they are (quotes and backslashes escaped where the text stands
// between quotes, backslashes always, so that an escape can be told from text), \n \r \t for
// those, \xHH for every other control character and for bytes that are not UTF-8.
static void PutEscaped(OutputSink& sink, const uint8_t* bytes, size_t size, bool quoted)
{
    // Short kernel text (a process or event name), checked as one block of a copy.
    if (!quoted && size <= 16) {
        uint8_t block[16] = {};
        memcpy(block, bytes, size);
        if (IsPlainKernelTextBlock(block, size)) {
            PutBytes(sink, bytes, size);
            return;
        }
    }
    size_t at = 0;
    while (at < size) {
        // Plain printable text goes out in one piece.
        size_t plain = at + PlainLength(bytes + at, size - at, quoted);
        if (plain > at) {
            PutBytes(sink, bytes + at, plain - at);
            at = plain;
            continue;
        }
        uint8_t byte = bytes[at];
        if (byte >= 0x20 && byte < 0x7F) {
            if ((byte == '"' && quoted) || byte == '\\') {
                PutChar(sink, '\\');
            }
            PutChar(sink, static_cast<char>(byte));
            at++;
            continue;
        }
        switch (byte) {
        case '\n':
            PutText(sink, "\\n");
            at++;
            continue;
        case '\r':
            PutText(sink, "\\r");
            at++;
            continue;
        case '\t':
            PutText(sink, "\\t");
            at++;
            continue;
        }
        uint32_t codePoint = 0;
        size_t length = byte >= 0x80 ? Utf8SequenceLength(bytes + at, size - at, &codePoint) : 0;
        // C1 controls are as unprintable as C0 ones.
        if (length == 0 || codePoint < 0xA0) {
            PutHexEscape(sink, byte);
            at++;
            continue;
        }
        PutBytes(sink, bytes + at, length);
        at += length;
    }
}

void PutEscapedText(OutputSink& sink, const uint8_t* bytes, size_t size)
{
    PutEscaped(sink, bytes, size, true);
}

void PutEscapedKernelText(OutputSink& sink, const uint8_t* bytes, size_t size)
{
    PutEscaped(sink, bytes, size, false);
}

bool PutJsonString(OutputSink& sink, const uint8_t* bytes, size_t size)
{
    static const char hexDigits[] = "0123456789abcdef";
    bool wellFormed = true;
    PutChar(sink, '"');
    size_t at = 0;
    while (at < size) {
        // Plain text goes out in one piece.
        size_t plain = JsonPlainLength(bytes + at, size - at);
        if (plain > 0) {
            PutBytes(sink, bytes + at, plain);
            at += plain;
            continue;
        }
        uint8_t byte = bytes[at];
        if (byte >= 0x20 && byte < 0x80) {
            if (byte == '"' || byte == '\\') {
                PutChar(sink, '\\');
            }
            PutChar(sink, static_cast<char>(byte));
            at++;
            continue;
        }
        if (byte < 0x20) {
            switch (byte) {
            case '\n':
                PutText(sink, "\\n");
                break;
            case '\r':
                PutText(sink, "\\r");
                break;
            case '\t':
                PutText(sink, "\\t");
                break;
            default:
                PutText(sink, "\\u00");
                PutChar(sink, hexDigits[byte >> 4]);
                PutChar(sink, hexDigits[byte & 0x0F]);
            }
            at++;
            continue;
        }
        uint32_t codePoint = 0;
        size_t length = Utf8SequenceLength(bytes + at, size - at, &codePoint);
        if (length == 0) {
            PutText(sink, "\\ufffd");
            wellFormed = false;
            at++;
            continue;
        }
        // C1 controls are escaped as C0 ones are: valid JSON either way, but not to be shown raw.
        if (codePoint < 0xA0) {
            PutText(sink, "\\u00");
            PutChar(sink, hexDigits[codePoint >> 4]);
            PutChar(sink, hexDigits[codePoint & 0x0F]);
            at += length;
            continue;
        }
        PutBytes(sink, bytes + at, length);
        at += length;
    }
    PutChar(sink, '"');
    return wellFormed;
}

bool PutJsonText(OutputSink& sink, const char* text)
{
    return PutJsonString(sink, reinterpret_cast<const uint8_t*>(text), strlen(text));
}
