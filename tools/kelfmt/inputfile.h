// One input file: its descriptor (or its image in memory) and a window of its bytes, read in
// large pieces as the reader moves forward through it.
#pragma once

#include "tools/kelfmt/formatrun.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A file's window is allocated when it is first read, and grows as the reader moves forward
// through the file, up to a limit that the number of inputs read at once sets: all windows
// together stay within INPUT_WINDOWS_TOTAL, and each can hold the largest read (a chunk of at
// most 65536 bytes, or a search step).
constexpr size_t INPUT_WINDOW_MIN = 128u << 10;
constexpr size_t INPUT_WINDOW_MAX = 1u << 20;
constexpr size_t INPUT_WINDOWS_TOTAL = 64u << 20;
constexpr size_t INPUT_READ_MAX = 65540;

struct InputFile {
    std::string name;            // as given on the command line
    int fd;                      // open descriptor; -1 for an image in memory or once closed
    uint64_t size;               // bytes in the file
    const uint8_t* image;        // an image in memory: all of its bytes; else null
    std::vector<uint8_t> window; // bytes read from the file, from windowStart on; empty until
                                 // the first read
    uint64_t windowStart;        // file offset of window[0]
    size_t windowLength;         // bytes of window that hold file data
    size_t windowLimit;          // the largest the window may grow to
};

// The window limit of each of `inputCount` inputs read at once.
size_t InputWindowLimit(size_t inputCount);

// Opens the file and learns its size; false once the failure has been reported. Only regular
// files are read: anything else (a FIFO, a device, a directory) is refused without waiting for
// it.
bool OpenInputFile(InputFile& input, const std::string& name, size_t windowLimit,
                   FormatRun& run);

// Takes an image in memory as the file `name`.
void OpenInputImage(InputFile& input, const InputImage& image);

// The bytes offset ... offset + length - 1 (length at most INPUT_READ_MAX, all within the
// size), valid until the next call for this file; null once a failed or short read has been
// reported.
const uint8_t* InputBytes(InputFile& input, uint64_t offset, size_t length, FormatRun& run);

// Closes the descriptor (of a file that was opened), reporting a failure.
void CloseInputFile(InputFile& input, FormatRun& run);
