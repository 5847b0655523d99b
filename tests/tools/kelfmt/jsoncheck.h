// A strict JSON reader for tests (RFC 8259: UTF-8, escapes, numbers, no trailing commas),
// giving a plain tree of what it read.
#pragma once

#include <string>
#include <vector>

enum JsonType { JSON_NULL, JSON_BOOL, JSON_NUMBER, JSON_STRING, JSON_ARRAY, JSON_OBJECT };

struct JsonValue {
    JsonType type = JSON_NULL;
    bool boolean = false;
    double number = 0;
    std::string text;   // a string's characters (UTF-8), or a number as written
    std::vector<JsonValue> items;         // an array's values, or an object's
    std::vector<std::string> keys;        // an object's member names, one per item
};

// Reads exactly one JSON text; false with *error (what and where) when it is not valid.
bool ParseJson(const std::string& text, JsonValue& value, std::string* error);

// The member `key` of an object, or null.
const JsonValue* JsonMember(const JsonValue& object, const std::string& key);
