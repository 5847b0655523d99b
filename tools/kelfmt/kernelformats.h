// The format descriptions of kernel events that the inputs carry (records of kind 5, written by
// keltrace kernel), by which kernel events kept raw are printed as ftrace prints them.
#pragma once

#include "tools/kelfmt/event.h"
#include "tools/kelfmt/kernelpayload.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct tep_handle;
struct trace_seq;

struct KernelFormats {
    struct tep_handle* tep;      // the formats taken so far; null before the first
    struct trace_seq* text;      // the fields of the event being printed
    std::vector<uint8_t> taken;  // by event id: FORMAT_* below
    std::vector<uint8_t> scratch; // the event's data followed by zeros, FORMAT_SCRATCH_SIZE
    uint64_t badFormats;         // formats refused (damaged, or not understood), one per id
};

// An event's data is printed from a copy followed by zeros, so that no field of a damaged or
// crafted event can lead the printing outside it: fixed fields lie within the largest payload
// (formats that say otherwise are refused), dynamic ones at most 64 KB + 64 KB beyond.
constexpr size_t FORMAT_SCRATCH_SIZE = TRACE_RECORD_MAX_SIZE + 2 * 65536 + 4096;

constexpr uint8_t FORMAT_NOT_SEEN = 0;
constexpr uint8_t FORMAT_TAKEN = 1;
constexpr uint8_t FORMAT_REFUSED = 2;

void InitKernelFormats(KernelFormats& formats);
void FreeKernelFormats(KernelFormats& formats);

// Takes the format that a record of kind 5 describes, unless one of its event id was taken
// already; a damaged or unreadable description is counted and left out.
void TakeKernelFormat(KernelFormats& formats, const EventRecord& event);

// The fields of a raw kernel event as ftrace prints them, valid until the next call; false
// when the format of its event is not in the inputs.
bool PrintRawKernelFields(KernelFormats& formats, const KernelEvent& kernel, const char** text,
                          size_t* length);
