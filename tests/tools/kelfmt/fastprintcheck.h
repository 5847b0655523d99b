// The two ways kelfmt may print a kernel event's fields, side by side: its own printer for the
// scheduler's events, and libtraceevent (through kelfmt's checks, or with none).
#pragma once

#include "tools/kelfmt/kernelformats.h"

#include <cstdint>
#include <string>
#include <vector>

// Formats taken from records of kind 5 made of each text, as keltrace kernel writes them.
struct FormatTexts {
    std::string system;
    std::vector<std::string> texts;
};
void TakeFormatTexts(KernelFormats& formats, const FormatTexts& taken, uint8_t longSize = 8,
                     bool bigEndian = false);

// What PrintRawKernelFields gives for the data: whether it printed, and the text.
struct PrintedFields {
    bool printed;
    std::string text;
    bool operator==(const PrintedFields&) const = default;
};
PrintedFields PrintChecked(KernelFormats& formats, const std::string& data);

// The same with kelfmt's own printer turned off for every format.
PrintedFields PrintCheckedWithoutFastPrinter(KernelFormats& formats, const std::string& data);

// The fields as libtraceevent prints them with no check (the data followed by zeros).
std::string PrintByLibrary(const KernelFormat& format, const std::string& data);

// The format of the data (by its common_type), or null.
const KernelFormat* FormatOfData(const KernelFormats& formats, const std::string& data);
