// One input file: its descriptor (or its image in memory) and a window of its bytes, read in
// large pieces as the reader moves forward through it.
#pragma once

#include "tools/kelfmt/formatrun.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Bytes read from a file at a time; a chunk (at most 65536 bytes) always fits.
constexpr size_t INPUT_WINDOW_SIZE = 4u << 20;

struct InputFile {
    std::string name;            // as given on the command line
    int fd;                      // open descriptor; -1 for an image in memory or once closed
    uint64_t size;               // bytes in the file
    const uint8_t* image;        // an image in memory: all of its bytes; else null
    std::vector<uint8_t> window; // bytes read from the file, from windowStart on
    uint64_t windowStart;        // file offset of window[0]
    size_t windowLength;         // bytes of window that hold file data
};

// Opens the file and learns its size; false once the failure has been reported.
bool OpenInputFile(InputFile& input, const std::string& name, FormatRun& run);

// Takes an image in memory as the file `name`.
void OpenInputImage(InputFile& input, const InputImage& image);

// The bytes offset ... offset + length - 1 (length at most INPUT_WINDOW_SIZE, all within the
// size), valid until the next call for this file; null once a failed or short read has been
// reported.
const uint8_t* InputBytes(InputFile& input, uint64_t offset, size_t length, FormatRun& run);

// Closes the descriptor (of a file that was opened), reporting a failure.
void CloseInputFile(InputFile& input, FormatRun& run);
