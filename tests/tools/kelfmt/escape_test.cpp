// kelfmt's escaping of text from the inputs, which looks at sixteen or eight bytes at a time:
// every byte value at every place of a block, a word and the bytes after them is escaped as it
// is alone, in kernel text, quoted text and JSON strings.
#include "tools/kelfmt/escape.h"
#include "tools/kelfmt/outputsink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

enum EscapeKind { KERNEL_TEXT, QUOTED_TEXT, JSON_STRING };

std::string Escaped(EscapeKind kind, const std::string& text)
{
    // One sink for all, so that the many calls do not each set up its buffer.
    static std::string kept;
    static OutputSink sink;
    static bool ready = false;
    if (!ready) {
        InitOutputSink(sink, -1, &kept, "test");
        ready = true;
    }
    // Each call ends with a flush, so the sink holds nothing of the previous text and only the
    // string has to be emptied.
    kept.clear();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
    switch (kind) {
    case KERNEL_TEXT:
        PutEscapedKernelText(sink, bytes, text.size());
        break;
    case QUOTED_TEXT:
        PutEscapedText(sink, bytes, text.size());
        break;
    case JSON_STRING:
        PutJsonString(sink, bytes, text.size());
        break;
    }
    FlushOutput(sink);
    return kept;
}

// How one byte among plain letters is written.
std::string OneByte(EscapeKind kind, uint8_t byte)
{
    char hex[8];
    bool printable = byte >= 0x20 && byte < 0x7F;
    if (kind == JSON_STRING) {
        // Quote and backslash are printable as well, so they must be caught before the printable
        // test.
        if (byte == '"' || byte == '\\') {
            return std::string("\\") + static_cast<char>(byte);
        }
        if (printable || byte == 0x7F) {
            return std::string(1, static_cast<char>(byte));
        }
        if (byte == '\n' || byte == '\r' || byte == '\t') {
            return byte == '\n' ? "\\n" : byte == '\r' ? "\\r" : "\\t";
        }
        if (byte >= 0x80) {
            return "\\ufffd"; // alone, never UTF-8
        }
        snprintf(hex, sizeof hex, "\\u%04x", byte);
        return hex;
    }
    // A quote needs the backslash only in quoted text; kernel text leaves it as it is.
    if (byte == '\\' || (byte == '"' && kind == QUOTED_TEXT)) {
        return std::string("\\") + static_cast<char>(byte);
    }
    if (printable) {
        return std::string(1, static_cast<char>(byte));
    }
    if (byte == '\n' || byte == '\r' || byte == '\t') {
        return byte == '\n' ? "\\n" : byte == '\r' ? "\\r" : "\\t";
    }
    snprintf(hex, sizeof hex, "\\x%02x", byte);
    return hex;
}

// Each byte value stands once at each of the 43 places, and the letters around it must come out
// unchanged, so a neighbour dropped, doubled or shifted shows too. The expected text comes from
// OneByte, which sees one byte and knows nothing of blocks or words.
TEST(KelfmtEscape, EveryByteAtEveryPlaceOfAWordIsEscapedAsItIsAlone)
{
    // Two blocks of sixteen, a word of eight and three bytes.
    const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
    for (EscapeKind kind : {KERNEL_TEXT, QUOTED_TEXT, JSON_STRING}) {
        for (int byte = 0; byte < 256; byte++) {
            for (size_t at = 0; at < plain.size(); at++) {
                std::string text = plain;
                text[at] = static_cast<char>(byte);
                std::string expected = plain.substr(0, at) +
                                       OneByte(kind, static_cast<uint8_t>(byte)) +
                                       plain.substr(at + 1);
                // PutJsonString writes the surrounding quotes itself.
                if (kind == JSON_STRING) {
                    expected = "\"" + expected + "\"";
                }
                ASSERT_EQ(Escaped(kind, text), expected)
                    << "kind " << kind << ", byte " << byte << " at " << at;
            }
        }
    }
}

// Lengths 1 to 17 go from a single byte past a full block to a block and one byte, so the texts
// end at every distance from a word's end; length 11, for example, is a word of eight and three
// bytes.
TEST(KelfmtEscape, EveryByteAtEveryPlaceOfAShortTextIsEscapedAsItIsAlone)
{
    for (EscapeKind kind : {KERNEL_TEXT, QUOTED_TEXT}) {
        for (size_t length = 1; length <= 17; length++) {
            std::string plain = std::string("abcdefghijklmnopq").substr(0, length);
            for (int byte = 0; byte < 256; byte++) {
                for (size_t at = 0; at < length; at++) {
                    std::string text = plain;
                    text[at] = static_cast<char>(byte);
                    std::string expected = plain.substr(0, at) +
                                           OneByte(kind, static_cast<uint8_t>(byte)) +
                                           plain.substr(at + 1);
                    ASSERT_EQ(Escaped(kind, text), expected)
                        << "kind " << kind << ", byte " << byte << " at " << at << " of "
                        << length;
                }
            }
        }
    }
    EXPECT_EQ(Escaped(KERNEL_TEXT, ""), "");
}

// Escaping itself is the measure here: a block counts as plain when its escaped form equals it.
// The function is handed all sixteen bytes, but only the first length of them may matter. With a
// newline at place 5, lengths 0 to 5 are plain and 6 to 16 are not.
TEST(KelfmtEscape, ABlockIsPlainExactlyWhenEscapingWouldLeaveItsBytesAsTheyAre)
{
    for (int byte = 0; byte < 256; byte++) {
        for (size_t at = 0; at < 16; at++) {
            std::string block = "abcdefghijklmnop";
            block[at] = static_cast<char>(byte);
            for (size_t length = 0; length <= 16; length++) {
                std::string part = block.substr(0, length);
                bool unchanged = Escaped(KERNEL_TEXT, part) == part;
                ASSERT_EQ(IsPlainKernelTextBlock(reinterpret_cast<const uint8_t*>(block.data()),
                                                 length),
                          unchanged)
                    << "byte " << byte << " at " << at << ", length " << length;
            }
        }
    }
}

TEST(KelfmtEscape, WellFormedUtf8StaysAndC1ControlsAreEscapedInAnyWord)
{
    // U+00E9 stays; U+0085 (a C1 control) is escaped; both across a word's end.
    for (size_t at = 0; at < 40; at++) {
        // The letters in front push the two-byte character along: after 7 of them it straddles the
        // end of the first eight bytes, after 15 the end of the first sixteen.
        std::string lead(at, 'a');
        EXPECT_EQ(Escaped(KERNEL_TEXT, lead + "\xc3\xa9" + "xyz"), lead + "\xc3\xa9xyz");
        // Kernel text escapes the two bytes of U+0085 one by one, while JSON writes the code point
        // as a single escape.
        EXPECT_EQ(Escaped(KERNEL_TEXT, lead + "\xc2\x85" + "xyz"), lead + "\\xc2\\x85xyz");
        EXPECT_EQ(Escaped(JSON_STRING, lead + "\xc3\xa9" + "xyz"), "\"" + lead + "\xc3\xa9xyz\"");
        EXPECT_EQ(Escaped(JSON_STRING, lead + "\xc2\x85" + "xyz"), "\"" + lead + "\\u0085xyz\"");
    }
}

} // namespace
