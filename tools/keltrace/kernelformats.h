// The formats of kernel events: loaded from tracefs for the requested systems, looked up by
// event id, and paced, so that every stretch of the trace carries the formats of the events
// in it while they stay a small part of it.
#pragma once

#include "tools/keltrace/kernelinstance.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct tep_handle;

// A format record is written again once this many bytes of records followed the last one of
// its event (at most half the STDA), so that every copy of the area and every trace block of
// any length carries the formats of the events in it.
constexpr uint64_t KERNEL_FORMAT_REPEAT_BYTES = 32768;
// With many event types, each format comes again only after this many times the bytes of all
// formats seen so far: they then take at most about 1/16 of the trace, and a combined file of
// several copies still carries each of them.
constexpr uint64_t KERNEL_FORMAT_SHARE = 16;

// What keltrace knows of an event type, by its ftrace id.
struct KernelEventType {
    bool looked;              // looked up in the formats loaded
    bool known;               // found there: name, system and format are set
    std::string name;         // "system:event"
    std::string system;
    std::string format;       // the text of tracefs events/SYSTEM/EVENT/format
    bool formatWritten;       // a format record of it was put into a batch
    uint64_t formatWrittenAt; // the batch's bytesBuilt when that happened
};

// The formats of the requested systems' events and how often they are written.
struct KernelFormats {
    struct tep_handle* tep;             // the formats parsed, by which events are taken apart
    std::vector<KernelEventType> types; // by event id, grown as ids are seen
    uint64_t repeatBytes;               // KERNEL_FORMAT_REPEAT_BYTES or half the STDA
    uint64_t bytesOfTypes;              // bytes of one format record of each type written
};

// Loads the formats of the systems that `events` name, for an STDA of `stdaSize` bytes; 0, or
// KELTRACE_FAILED once its one line has been printed and nothing is left.
int OpenKernelFormats(KernelFormats& formats, const std::vector<std::string>& events,
                      uint32_t stdaSize);

// Frees the formats; safe on formats half opened and more than once.
void CloseKernelFormats(KernelFormats& formats);

// The event type of `id`, looked up in the instance at its first event: its name and format.
KernelEventType& KernelEventTypeOf(KernelFormats& formats, const KernelInstance& instance,
                                   int id);

// Whether a format record of `type` is due before its next event, when `bytesBuilt` bytes of
// records have been built so far.
bool IsKernelFormatDue(const KernelFormats& formats, const KernelEventType& type,
                       uint64_t bytesBuilt);

// Notes that a format record of `type`, `recordSize` bytes, was built, ending at `bytesBuilt`.
void NoteKernelFormatWritten(KernelFormats& formats, KernelEventType& type, size_t recordSize,
                             uint64_t bytesBuilt);
