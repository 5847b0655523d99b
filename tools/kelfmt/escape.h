// Payload bytes made safe to show: as text between quotes on a terminal, and as a JSON string.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

struct OutputSink;

// Length of the well-formed UTF-8 sequence at `bytes` (1 ... 4), or 0 when the bytes there
// are not one; *codePoint gets the character.
size_t Utf8SequenceLength(const uint8_t* bytes, size_t left, uint32_t* codePoint);

// Appends the bytes for a terminal: printable characters as they are, \" \\ \n \r \t for
// those, \xHH for every other control character and for bytes that are not UTF-8.
void PutEscapedText(OutputSink& sink, const uint8_t* bytes, size_t size);

// The same for text of kernel events, which stands in ftrace's layout without quotes: quotes
// are left as they are, as ftrace prints them.
void PutEscapedKernelText(OutputSink& sink, const uint8_t* bytes, size_t size);

// Whether the `length` bytes are kernel text that PutEscapedKernelText writes as it is.
bool IsPlainKernelTextOf(const uint8_t* bytes, size_t length);

// The same for the first `length` (at most 16) of the 16 bytes readable at `block`; inline, as
// it is asked of every process name of the lines.
inline bool IsPlainKernelTextBlock(const uint8_t* block, size_t length)
{
#if defined(__SSE2__)
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    __m128i shifted = _mm_sub_epi8(bytes, _mm_set1_epi8(0x20));
    __m128i inRange = _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(0x7E - 0x20)), shifted);
    __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
    unsigned plain = static_cast<unsigned>(_mm_movemask_epi8(inRange)) &
                     ~static_cast<unsigned>(_mm_movemask_epi8(backslash));
    unsigned wanted = length >= 16 ? 0xFFFFu : (1u << length) - 1;
    return (plain & wanted) == wanted;
#else
    return IsPlainKernelTextOf(block, length);
#endif
}

// Appends the bytes as a JSON string with its quotes, control characters (C0 and C1) escaped.
// Bytes that are not UTF-8 become U+FFFD; returns false when there were any.
bool PutJsonString(OutputSink& sink, const uint8_t* bytes, size_t size);

// PutJsonString for a zero-terminated text.
bool PutJsonText(OutputSink& sink, const char* text);
