// A walk over the events of one page of a CPU's ring buffer, as the kernel wrote it: how many
// events it holds, the time of the last, and the event types and processes in it, which decide
// the formats and names that must come before it in the trace. The page itself is written as
// it is; the walk only reads it, and stops at the first length that leaves the committed bytes.
#pragma once

#include "tools/keltrace/kernelpagelayout.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// What the events of a page name, collected as pages are walked: each key once per page, in
// the order first met (a key met again may be listed again; the reader of the keys dedupes).
struct KernelPageKeys {
    std::vector<uint16_t> types;   // event ids (common_type)
    std::vector<uint32_t> pids;    // common_pid of the events, 0 (idle) left out
    uint32_t pidSlots[256];        // the last pid listed in each slot (pid mod 256), and the
    uint32_t pidSlotPage[256];     // page it was listed for, so that a page lists a pid once
    uint32_t page;                 // the page being walked, from 1
};

// What a walk of one page found.
struct KernelPageWalk {
    size_t length;         // bytes of the page to keep: header, committed bytes, stored count
    uint32_t events;       // data events
    uint64_t lastTime;     // the trace clock of the last event; the page's time stamp if none
    bool missed;           // the kernel missed events before this page
    bool missedStored;     // and stored their number, missedCount
    uint64_t missedCount;
    bool sound;            // every event lies within the committed bytes
};

// Where in an event's data its type and process lie (common_type, common_pid).
struct KernelCommonFields {
    size_t typeOffset;
    size_t pidOffset;
};

// Empties the keys for a new batch of pages.
void ClearKernelPageKeys(KernelPageKeys& keys);

// Walks the `size` bytes of a page read from the kernel; the keys of its events are appended
// to `keys`.
KernelPageWalk WalkKernelPage(const uint8_t* page, size_t size, const KernelPageLayout& layout,
                              const KernelCommonFields& common, KernelPageKeys& keys);
