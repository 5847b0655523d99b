// Buffered output: text is gathered in a large buffer and written with few system calls, or
// kept in memory (tests, fuzzing). No allocation per call once the sink is set up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

constexpr size_t OUTPUT_BUFFER_SIZE = 1 << 16;

// Two digits a division: the times and counts of kernel events have up to 20.
inline constexpr char DECIMAL_PAIRS[] =
    "0001020304050607080910111213141516171819202122232425262728293031"
    "3233343536373839404142434445464748495051525354555657585960616263"
    "6465666768697071727374757677787980818283848586878889909192939495"
    "96979899";

// The leading digits of the latest decimal written of one length: all but its last eight.
// Times written one after the other share them, so they are formatted once.
struct DecimalHead {
    uint64_t head;            // the value / 10^8; 0: none yet (a value of 9 digits or more has
                              // a head of at least 1)
    char text[12];            // its digits
};
constexpr int DECIMAL_HEAD_FROM = 9; // digits of the shortest value whose head is kept

struct OutputSink {
    int fd;                   // descriptor full buffers go to; -1 to keep them or drop them
    std::string* kept;        // with fd -1: receives everything written; null drops it
    const char* name;         // "standard output", for the failure line
    std::vector<char> buffer; // OUTPUT_BUFFER_SIZE bytes
    size_t used;              // bytes of buffer waiting to be written
    bool failed;              // a write failed; later output is dropped
    int error;                // errno of the failed write
    DecimalHead heads[21];    // by the length of the value: DECIMAL_HEAD_FROM ... 20 digits
};

// Sets the sink up to write to `fd` (or, with -1, into *kept or nowhere).
void InitOutputSink(OutputSink& sink, int fd, std::string* kept, const char* name);

// Writes what is buffered; false once a write has failed.
bool FlushOutput(OutputSink& sink);

// Makes room for `size` bytes (at most OUTPUT_BUFFER_SIZE) by writing out the buffer.
void MakeRoom(OutputSink& sink, size_t size);

// PutBytes when the bytes do not fit in the room left.
void PutBytesInPieces(OutputSink& sink, const void* bytes, size_t size);

inline void PutBytes(OutputSink& sink, const void* bytes, size_t size)
{
    if (size <= OUTPUT_BUFFER_SIZE - sink.used) {
        memcpy(sink.buffer.data() + sink.used, bytes, size);
        sink.used += size;
        return;
    }
    PutBytesInPieces(sink, bytes, size);
}

// Inline, so that the length of a literal is known where it is written.
inline void PutText(OutputSink& sink, const char* text)
{
    PutBytes(sink, text, strlen(text));
}
void PutDecimal(OutputSink& sink, uint64_t value);
void PutSignedDecimal(OutputSink& sink, int64_t value);
// At least `digits` digits, with leading zeros (printf's "%0Nd").
void PutZeroPadded(OutputSink& sink, uint64_t value, int digits);
void PutHexByte(OutputSink& sink, uint8_t byte);

inline void PutChar(OutputSink& sink, char c)
{
    if (sink.used == OUTPUT_BUFFER_SIZE) {
        MakeRoom(sink, 1);
    }
    sink.buffer[sink.used++] = c;
}
