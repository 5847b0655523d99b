#include "tests/tools/kelfmt/jsoncheck.h"

#include <cstdlib>

namespace {

struct JsonReader {
    const std::string& text;
    size_t at;
    std::string error;
    int depth;
};

bool Fail(JsonReader& reader, const char* what)
{
    if (reader.error.empty()) {
        reader.error = std::string(what) + " at byte " + std::to_string(reader.at);
    }
    return false;
}

void SkipBlanks(JsonReader& reader)
{
    while (reader.at < reader.text.size()) {
        char c = reader.text[reader.at];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            return;
        }
        reader.at++;
    }
}

bool ReadValue(JsonReader& reader, JsonValue& value);

void AppendUtf8(std::string& out, unsigned codePoint)
{
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

bool ReadHex4(JsonReader& reader, unsigned* value)
{
    if (reader.at + 4 > reader.text.size()) {
        return Fail(reader, "short \\u escape");
    }
    *value = 0;
    for (int i = 0; i < 4; i++) {
        char c = reader.text[reader.at++];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return Fail(reader, "bad \\u escape");
        }
        *value = *value * 16 + digit;
    }
    return true;
}

// One UTF-8 character of a string, checked for well-formedness.
bool ReadUtf8(JsonReader& reader, std::string& out)
{
    const std::string& text = reader.text;
    unsigned char lead = static_cast<unsigned char>(text[reader.at]);
    size_t length;
    unsigned value;
    unsigned smallest;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1Fu, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0Fu, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07u, smallest = 0x10000;
    } else {
        return Fail(reader, "byte that is not UTF-8");
    }
    if (reader.at + length > text.size()) {
        return Fail(reader, "cut UTF-8 sequence");
    }
    for (size_t i = 1; i < length; i++) {
        unsigned char next = static_cast<unsigned char>(text[reader.at + i]);
        if ((next & 0xC0) != 0x80) {
            return Fail(reader, "bad UTF-8 continuation");
        }
        value = (value << 6) | (next & 0x3Fu);
    }
    if (value < smallest || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
        return Fail(reader, "UTF-8 that is overlong, a surrogate or too large");
    }
    out.append(text, reader.at, length);
    reader.at += length;
    return true;
}

bool ReadString(JsonReader& reader, std::string& out)
{
    const std::string& text = reader.text;
    reader.at++; // the opening quote
    while (reader.at < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[reader.at]);
        if (c == '"') {
            reader.at++;
            return true;
        }
        if (c < 0x20) {
            return Fail(reader, "control character in a string");
        }
        if (c >= 0x80) {
            if (!ReadUtf8(reader, out)) {
                return false;
            }
            continue;
        }
        reader.at++;
        if (c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        if (reader.at >= text.size()) {
            break;
        }
        char escape = text[reader.at++];
        switch (escape) {
        case '"':
        case '\\':
        case '/':
            out += escape;
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            unsigned codePoint;
            if (!ReadHex4(reader, &codePoint)) {
                return false;
            }
            if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
                unsigned low;
                if (text.compare(reader.at, 2, "\\u") != 0) {
                    return Fail(reader, "lone high surrogate");
                }
                reader.at += 2;
                if (!ReadHex4(reader, &low) || low < 0xDC00 || low > 0xDFFF) {
                    return Fail(reader, "bad low surrogate");
                }
                codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
            } else if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) {
                return Fail(reader, "lone low surrogate");
            }
            AppendUtf8(out, codePoint);
            break;
        }
        default:
            return Fail(reader, "unknown escape");
        }
    }
    return Fail(reader, "unterminated string");
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool ReadNumber(JsonReader& reader, JsonValue& value)
{
    const std::string& text = reader.text;
    size_t start = reader.at;
    if (reader.at < text.size() && text[reader.at] == '-') {
        reader.at++;
    }
    if (reader.at >= text.size() || !IsDigit(text[reader.at])) {
        return Fail(reader, "bad number");
    }
    if (text[reader.at] == '0') {
        reader.at++;
    } else {
        while (reader.at < text.size() && IsDigit(text[reader.at])) {
            reader.at++;
        }
    }
    if (reader.at < text.size() && text[reader.at] == '.') {
        reader.at++;
        if (reader.at >= text.size() || !IsDigit(text[reader.at])) {
            return Fail(reader, "bad fraction");
        }
        while (reader.at < text.size() && IsDigit(text[reader.at])) {
            reader.at++;
        }
    }
    if (reader.at < text.size() && (text[reader.at] == 'e' || text[reader.at] == 'E')) {
        reader.at++;
        if (reader.at < text.size() && (text[reader.at] == '+' || text[reader.at] == '-')) {
            reader.at++;
        }
        if (reader.at >= text.size() || !IsDigit(text[reader.at])) {
            return Fail(reader, "bad exponent");
        }
        while (reader.at < text.size() && IsDigit(text[reader.at])) {
            reader.at++;
        }
    }
    value.type = JSON_NUMBER;
    value.text = text.substr(start, reader.at - start);
    value.number = strtod(value.text.c_str(), nullptr);
    return true;
}

bool ReadWord(JsonReader& reader, const char* word, JsonValue& value, JsonType type,
              bool boolean)
{
    std::string expected(word);
    if (reader.text.compare(reader.at, expected.size(), expected) != 0) {
        return Fail(reader, "unexpected character");
    }
    reader.at += expected.size();
    value.type = type;
    value.boolean = boolean;
    return true;
}

bool ReadArray(JsonReader& reader, JsonValue& value)
{
    value.type = JSON_ARRAY;
    reader.at++;
    SkipBlanks(reader);
    if (reader.at < reader.text.size() && reader.text[reader.at] == ']') {
        reader.at++;
        return true;
    }
    for (;;) {
        value.items.emplace_back();
        if (!ReadValue(reader, value.items.back())) {
            return false;
        }
        SkipBlanks(reader);
        if (reader.at >= reader.text.size()) {
            return Fail(reader, "unterminated array");
        }
        char c = reader.text[reader.at++];
        if (c == ']') {
            return true;
        }
        if (c != ',') {
            return Fail(reader, "expected , or ]");
        }
    }
}

bool ReadObject(JsonReader& reader, JsonValue& value)
{
    value.type = JSON_OBJECT;
    reader.at++;
    SkipBlanks(reader);
    if (reader.at < reader.text.size() && reader.text[reader.at] == '}') {
        reader.at++;
        return true;
    }
    for (;;) {
        SkipBlanks(reader);
        if (reader.at >= reader.text.size() || reader.text[reader.at] != '"') {
            return Fail(reader, "expected a member name");
        }
        std::string key;
        if (!ReadString(reader, key)) {
            return false;
        }
        SkipBlanks(reader);
        if (reader.at >= reader.text.size() || reader.text[reader.at] != ':') {
            return Fail(reader, "expected :");
        }
        reader.at++;
        value.keys.push_back(key);
        value.items.emplace_back();
        if (!ReadValue(reader, value.items.back())) {
            return false;
        }
        SkipBlanks(reader);
        if (reader.at >= reader.text.size()) {
            return Fail(reader, "unterminated object");
        }
        char c = reader.text[reader.at++];
        if (c == '}') {
            return true;
        }
        if (c != ',') {
            return Fail(reader, "expected , or }");
        }
    }
}

bool ReadValue(JsonReader& reader, JsonValue& value)
{
    SkipBlanks(reader);
    if (reader.at >= reader.text.size()) {
        return Fail(reader, "missing value");
    }
    if (++reader.depth > 200) {
        return Fail(reader, "nested too deeply");
    }
    bool ok;
    switch (reader.text[reader.at]) {
    case '{':
        ok = ReadObject(reader, value);
        break;
    case '[':
        ok = ReadArray(reader, value);
        break;
    case '"':
        value.type = JSON_STRING;
        ok = ReadString(reader, value.text);
        break;
    case 't':
        ok = ReadWord(reader, "true", value, JSON_BOOL, true);
        break;
    case 'f':
        ok = ReadWord(reader, "false", value, JSON_BOOL, false);
        break;
    case 'n':
        ok = ReadWord(reader, "null", value, JSON_NULL, false);
        break;
    default:
        ok = ReadNumber(reader, value);
    }
    reader.depth--;
    return ok;
}

} // namespace

bool ParseJson(const std::string& text, JsonValue& value, std::string* error)
{
    JsonReader reader{text, 0, std::string(), 0};
    value = JsonValue();
    bool ok = ReadValue(reader, value);
    if (ok) {
        SkipBlanks(reader);
        if (reader.at != text.size()) {
            ok = Fail(reader, "text behind the value");
        }
    }
    if (!ok && error != nullptr) {
        *error = reader.error;
    }
    return ok;
}

const JsonValue* JsonMember(const JsonValue& object, const std::string& key)
{
    if (object.type != JSON_OBJECT) {
        return nullptr;
    }
    for (size_t i = 0; i < object.keys.size(); i++) {
        if (object.keys[i] == key) {
            return &object.items[i];
        }
    }
    return nullptr;
}
