// The format descriptions of kernel events that the inputs carry (records of kind 5, written by
// keltrace kernel), by which kernel events kept raw are printed as ftrace prints them. How a
// format is checked before it is used, and each event before it is printed, is told in
// kernelformat.h.
#pragma once

#include "tools/kelfmt/event.h"
#include "tools/kelfmt/kernelfastprint.h"
#include "tools/kelfmt/kernelformat.h"
#include "tools/kelfmt/kernelpayload.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

struct trace_seq;

// formatById: the format's index in `formats`, or one of these.
constexpr int32_t FORMAT_NOT_SEEN = -1;
constexpr int32_t FORMAT_REFUSED = -2;

struct KernelFormats {
    std::vector<KernelFormat> formats; // the formats taken
    std::vector<int32_t> formatById;   // by event id
    uint8_t longSize;                  // of every format taken; 0 before the first
    bool bigEndian;                    // byte order of every format taken
    int typeOffset;                    // common_type of every format taken: where it lies
    int typeSize;
    struct trace_seq* text;            // the fields of the event being printed
    FastFieldsText fastText;           // the same, printed by kelfmt's own printer
    FastNumberTexts numbers;           // numbers that printer wrote straight to the output
    KernelScratch scratch;             // the copy the event is printed from
    uint64_t badFormats;               // formats refused (damaged, or not understood), one per id
    std::map<uint16_t, std::string> refusedNames; // "system:name" of formats parsed, not used
};

void InitKernelFormats(KernelFormats& formats);
void FreeKernelFormats(KernelFormats& formats);

// Takes the format that a record of kind 5 describes, unless one of its event id was taken
// already; a damaged, crafted or unreadable description is counted and left out.
void TakeKernelFormat(KernelFormats& formats, const EventRecord& event);

// KernelFormatIndexOfData where common_type is not where every kernel has it.
int32_t KernelFormatIndexOfOddData(const KernelFormats& formats, const uint8_t* data,
                                   size_t size, uint64_t* id);

// The index in `formats` of the format of the event data (read by its common_type, *id), or
// FORMAT_NOT_SEEN or FORMAT_REFUSED.
inline int32_t KernelFormatIndexOfData(const KernelFormats& formats, const uint8_t* data,
                                       size_t size, uint64_t* id)
{
    // Where every kernel has it (before any format is taken, too), in the machine's byte order,
    // and within the data: read at once.
    if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && size >= 2 &&
        (formats.formats.empty() ||
         (formats.typeOffset == 0 && formats.typeSize == 2 && !formats.bigEndian))) {
        uint16_t type;
        memcpy(&type, data, sizeof type);
        *id = type;
        return type < formats.formatById.size() ? formats.formatById[type] : FORMAT_NOT_SEEN;
    }
    return KernelFormatIndexOfOddData(formats, data, size, id);
}

// The fields of a raw kernel event as ftrace prints them, valid until the next call; false
// when the format of its event is not in the inputs, or the event cannot safely be printed by
// it.
bool PrintRawKernelFields(KernelFormats& formats, const KernelEvent& kernel, const char** text,
                          size_t* length);

// The same written straight to `text` (FAST_PRINT_PLAIN_ROOM bytes of room) by kelfmt's own
// printer, when its format has one and the text needs no escaping (PrintPlainFastKernelFields);
// false otherwise, for PrintRawKernelFields to print.
bool PrintPlainRawKernelFields(KernelFormats& formats, const KernelEvent& kernel,
                               char* text, size_t* length);
