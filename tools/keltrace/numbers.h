// The numbers of keltrace's options, read strictly: no sign, no blanks, nothing behind.
#pragma once

#include <cstdint>

// A decimal number, or a hexadecimal one behind "0x", of at most `maximum`.
bool ParseNumber(const char* text, uint64_t maximum, uint64_t* value);

// Seconds as a decimal number with at most 9 digits behind the point, of at most
// `maximumSeconds`, in nanoseconds.
bool ParseSeconds(const char* text, uint64_t maximumSeconds, uint64_t* nanoseconds);
