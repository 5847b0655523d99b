// The formats of kernel events: loaded from tracefs for the events to be enabled and looked up by
// event id, so that the trace carries the format of each event type it holds.
#pragma once

#include "tools/keltrace/kernelbatch.h"
#include "tools/keltrace/kernelinstance.h"
#include "tools/keltrace/kernelmatch.h"
#include "tools/keltrace/kernelpage.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct tep_handle;

// What keltrace knows of an event type, by its ftrace id.
struct KernelEventType {
    bool looked;        // looked up in the formats loaded
    bool known;         // found there, and short enough for a record: system and format are set
    std::string system;
    std::string format; // the text of tracefs events/SYSTEM/EVENT/format
};

// The formats of the events to be enabled.
struct KernelFormats {
    struct tep_handle* tep;             // the formats parsed
    std::vector<KernelEventType> types; // by event id, grown as ids are seen
    KernelCommonFields common;          // where every event's type and process lie
    uint8_t longSize;                   // the kernel's long, for the format records
};

// Loads the formats of the events that `events` (resolved names: SYSTEM:EVENT or SYSTEM) stand
// for in `catalog`; 0, or KELTRACE_FAILED once its one line has been printed and nothing is
// left.
int OpenKernelFormats(KernelFormats& formats, const KernelCatalog& catalog,
                      const std::vector<std::string>& events);

// Frees the formats; safe on formats half opened and more than once.
void CloseKernelFormats(KernelFormats& formats);

// The event type of `id`, looked up in the instance when first asked for.
KernelEventType& KernelEventTypeOf(KernelFormats& formats, const KernelInstance& instance,
                                   uint16_t id);

// Appends the format record of a known type to `records`.
void AppendKernelFormatRecord(std::vector<uint8_t>& records, const KernelFormats& formats,
                              const KernelEventType& type, uint16_t id);
