// Kernel pages: records of kind 6, each a page of one CPU's ring buffer as the kernel wrote it,
// and beside them what makes them readable: the page header's layout (kind 7), the trace clock
// beside the wall clock (kind 8), the kernel's process names (kind 9) and read marks (kind 10)
// that say up to when every CPU has been read.
//
// A page is outside input, and libtraceevent's kbuffer, which walks it, trusts it: so each page
// is checked here whole first (its size, its commit word, the missed-events count, every entry
// header and length), and a page that fails is shown DAMAGED and not read. A sound page waits
// in plain memory until a read mark, a full window or the end of the input lets its events out:
// the events of all CPUs are shown merged by time, each CPU's in the order of its pages. The page
// kbuffer reads, the first of each CPU, lies in that CPU's reading slot, which ends at a page of
// memory the process may not touch.
#pragma once

#include "tools/kelfmt/event.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

struct FormatRun;
struct kbuffer;

// Pages held at once before the oldest events are let out without a read mark: what the
// merge of CPUs by time can reach back over when the trace has no marks (about 16 MB).
constexpr uint32_t PENDING_PAGES_MAX = 4096;

// The largest page a record can be asked to describe; larger ones are taken for damage.
constexpr uint32_t KERNEL_PAGE_SIZE_MAX = 1u << 20;

// The commit word: the low bits count the bytes of events, the top two flag missed events.
constexpr uint64_t KERNEL_COMMIT_SIZE_MASK = (1u << 27) - 1;
constexpr uint64_t KERNEL_COMMIT_MISSED = 1u << 31;
constexpr uint64_t KERNEL_COMMIT_MISSED_STORED = 1u << 30;

// Entry types of the kernel's ring buffer, from the low five bits of an entry's first word.
constexpr uint32_t KERNEL_ENTRY_PADDING = 29;
constexpr uint32_t KERNEL_ENTRY_TIME_EXTEND = 30;
constexpr uint32_t KERNEL_ENTRY_TIME_STAMP = 31;
constexpr uint32_t KERNEL_ENTRY_TIME_SHIFT = 27;

// The page header as the first sound page format record gives it.
struct KernelPageLayout {
    bool known;          // a page format was taken
    uint8_t longSize;    // bytes of the commit word and of the missed-events count: 4 or 8
    bool bigEndian;      // byte order of the pages
    uint32_t dataOffset; // where the events begin: behind the time stamp and the commit word
    uint32_t dataSize;   // the events' room in a page, as the format gives it
};

// What checking one page found.
struct KernelPageFacts {
    uint16_t cpu;          // whose ring buffer the page is from
    uint32_t pageSize;     // bytes of the kernel's page
    uint32_t held;         // bytes of the page that the record holds
    uint32_t readable;     // committed event bytes to walk (of a cut page: its whole entries)
    uint32_t events;       // data events among them
    uint64_t timestamp;    // the page header's time stamp, in the trace clock
    bool cut;              // the record holds only the start of the page
    bool missed;           // the kernel missed events before this page
    bool missedCounted;    // ... and stored how many
    uint64_t missedCount;  // that number
};

// Checks the payload of a kernel page record: false with `why` filled (one line) when the page
// cannot be read safely.
bool CheckKernelPage(const KernelPageLayout& layout, const uint8_t* payload, uint32_t size,
                     KernelPageFacts& facts, char* why, size_t whySize);

// Takes the layout from a page format record (kind 7): false when it is not understood (not
// one whose pages this reader can walk) and `layout` is left as it was.
bool TakeKernelPageLayout(const EventRecord& event, KernelPageLayout& layout);

// One process of the kernel's saved names.
struct KernelNameSlot {
    uint32_t pid;       // NO_KERNEL_PID: the slot is free
    uint32_t tgid;      // its thread group, when hasTgid
    uint8_t nameLength; // bytes of name; NO_KERNEL_NAME when only the thread group is known
    bool hasTgid;
    char name[22];
};
constexpr uint32_t NO_KERNEL_PID = 0xFFFFFFFF;
constexpr uint8_t NO_KERNEL_NAME = 0xFF;
constexpr size_t KERNEL_NAME_MAX = sizeof(KernelNameSlot::name);
// Processes kept at most; names of more are not kept (a hostile file could name millions).
constexpr size_t KERNEL_NAMES_MAX = 1u << 18;

// The names of kind 9 records, as a table open-addressed by pid.
struct KernelNames {
    std::vector<KernelNameSlot> slots; // a power of two of them, at most half in use
    size_t used;
    uint64_t notKept;          // processes left out: the table was full
    uint64_t linesRefused;     // lines that were not "PID NAME" or "PID TGID"
};

// Takes the lines of a names record's text for `table` (KERNEL_NAMES_*).
void TakeKernelNames(KernelNames& names, uint16_t table, const uint8_t* text, size_t length);

// The process's slot, or null when the names records have not named it.
const KernelNameSlot* FindKernelName(const KernelNames& names, uint32_t pid);

// A page waiting for its events to be shown.
struct PendingKernelPage {
    uint8_t* bytes;         // where the page waits, its header as kbuffer is to read it:
                            // bytes ... bytes + length - 1; null once it is in the CPU's
                            // reading slot
    uint32_t length;        // its bytes: header and the events walked; 0 for a place never used
    uint32_t slot;          // its waiting slot while it waits in one
    uint32_t next;          // the CPU's next page, or NO_PENDING_PAGE
    KernelPageFacts facts;
    bool clockKnown;        // wallOffset holds
    uint64_t wallOffset;    // added to trace clock times: nanoseconds since 1970, UTC
    bool noticeDue;         // its missed events are still to be reported
    // The record it came in, for the report of its losses and for JSON.
    const char* fileName;
    uint64_t fileOffset;
    uint64_t sequence;
    uint16_t writerCpu;
    uint32_t writerPid;
    uint32_t writerTid;
};
constexpr uint32_t NO_PENDING_PAGE = 0xFFFFFFFF;

// One CPU's pages in order, the first of them loaded into its kbuffer.
struct KernelCpuPages {
    uint32_t first;          // NO_PENDING_PAGE when none waits
    uint32_t last;
    struct kbuffer* reader;  // allocated with the first page of the CPU
    uint32_t readSlot;       // the CPU's reading slot, held while pages of it wait
    uint8_t* loaded;         // the first page, in the reading slot, as kbuffer has it
    bool headIsNotice;       // what comes next is the first page's report of missed events
    uint64_t headTime;       // its time in the trace clock
    uint8_t* headData;       // the next event's data
    uint32_t headSize;
    bool inHeap;
};

// The memory pages are in. Reading slots, one for each CPU with pages waiting: areas of
// KERNEL_PAGE_SLOT_BYTES, each followed by a page of memory without access, mapped a chunk at a
// time and kept for the run, so that pages are read through the same few slots without new
// mappings or faults.
// Waiting slots: without guards (only copies are made from them, of the lengths the check
// found), of two sizes, so that the common page of 4 KB takes no more, mapped in chunks of a
// huge page each where the kernel gives them. A record holds at most 8148 bytes of a page.
constexpr size_t KERNEL_PAGE_SLOT_BYTES = 8192;
constexpr uint32_t KERNEL_PAGE_SLOTS_PER_CHUNK = 16;
constexpr size_t KERNEL_WAIT_CHUNK_BYTES = size_t{2} << 20;
constexpr size_t KERNEL_SMALL_WAIT_SLOT_BYTES = 4096;
// A waiting slot's number: its size (the top bit set for KERNEL_PAGE_SLOT_BYTES) and its place.
constexpr uint32_t KERNEL_LARGE_WAIT_SLOT = 1u << 31;
struct KernelWaitSlots {
    std::vector<uint8_t*> chunks;   // mappings of KERNEL_WAIT_CHUNK_BYTES
    std::vector<uint32_t> free;
    uint32_t count;
};
struct KernelPageSlots {
    std::vector<uint8_t*> chunks;   // mappings of SLOTS_PER_CHUNK reading slots
    size_t chunkBytes;
    size_t slotArea;                // bytes of a slot's area: KERNEL_PAGE_SLOT_BYTES or more
    size_t slotStride;              // an area and its guard page
    std::vector<uint32_t> freeSlots;
    uint32_t slotCount;
    KernelWaitSlots waits[2];       // small, large
};

// Kernel losses on one CPU: from the pages' own marks, and from the loss records (kind 4,
// major 1) keltrace writes of the ring buffer's counters.
struct KernelCpuLoss {
    uint64_t marked;         // events the pages say were missed, where the kernel counted them
    uint64_t uncountedPages; // pages flagged with losses the kernel did not count
    uint64_t counted;        // events the counters' loss records give
};

struct KernelPageCounts {
    uint64_t pages;           // sound pages read
    uint64_t events;          // events in them
    uint64_t damagedPages;    // pages refused
    uint64_t unreadPages;     // pages without a page format to read them by
    uint64_t pageFormats;     // page format records
    uint64_t pageFormatsRefused;
    uint64_t clocks;          // clock records
    uint64_t clocksRefused;
    uint64_t names;           // names records
    uint64_t namesRefused;
    uint64_t readMarks;       // read marks
    uint64_t readMarksRefused;
    uint64_t outOfOrder;      // events let out behind a later one
    uint64_t withoutClock;    // events shown in the trace clock: no clock record anywhere
    uint64_t counterRecords;  // loss records of the kernel's ring buffer (kind 4, major 1)
    std::map<uint16_t, KernelCpuLoss> losses; // by CPU
};

// A CPU in the heap, with its head's time beside it, so that the heap is ordered without
// reading the CPUs' records.
struct KernelHeapEntry {
    uint64_t headTime;
    uint16_t cpu;
};

struct KernelPages {
    KernelPageLayout layout;
    KernelPageSlots slots;
    std::vector<PendingKernelPage> pages; // pages by index; freePages are not in use
    std::vector<uint32_t> freePages;
    uint32_t pending;                     // pages waiting
    std::vector<KernelCpuPages> cpus;     // by CPU, as far as pages came
    std::vector<KernelHeapEntry> heap;    // CPUs with events waiting, earliest head first
    bool clockKnown;                      // of the latest clock record
    uint64_t wallOffset;
    char clockName[17];
    uint32_t awaitingClock;               // pages that came before any clock record
    bool walkedClockKnown;                // the first clock record of the inputs, when one
    uint64_t walkedWallOffset;            // was met before it was needed
    bool anyLetOut;
    uint64_t lastLetOut;                  // trace clock time of the latest event let out
    KernelNames names;                    // of the names records met so far
    KernelNames walkedNames;              // of all names records of the inputs, once walked
    KernelPageCounts counts;
};

void InitKernelPages(KernelPages& pages);
void FreeKernelPages(KernelPages& pages);

// The records of kinds 6 ... 10 as the run meets them, in order. The page of `event` came from
// the file `fileName` (which outlives the run).
void TakeKernelPageRecord(FormatRun& run, const EventRecord& event, const char* fileName);
void TakeKernelPageFormatRecord(FormatRun& run, const EventRecord& event);
void TakeKernelClockRecord(FormatRun& run, const EventRecord& event);
void TakeKernelNamesRecord(FormatRun& run, const EventRecord& event);
void TakeKernelReadMark(FormatRun& run, const EventRecord& event);

// A loss record (kind 4): those of the kernel's ring buffer (major 1) are counted per CPU.
void CountKernelCounterLoss(FormatRun& run, const EventRecord& event, uint64_t lost);

// Shows the events that wait, up to and including trace clock time `upTo`, or until no more
// than `pagesLeft` pages wait; all with UINT64_MAX and 0.
void LetOutKernelEvents(FormatRun& run, uint64_t upTo, uint32_t pagesLeft);

// The summary's lines of kernel pages and the kernel's losses per CPU.
void PutKernelPageSummary(FormatRun& run);

// Copying pages into slots and out of them. Reading slots:
bool TakeKernelPageSlot(KernelPageSlots& slots, uint32_t* slot);
void GiveBackKernelPageSlot(KernelPageSlots& slots, uint32_t slot);
// Where a page of `length` bytes is placed in the slot: so that it ends just before the guard
// page (within 8 bytes, for alignment).
uint8_t* KernelPageSlotPlace(const KernelPageSlots& slots, uint32_t slot, uint32_t length);
// Waiting slots of at least `length` bytes (at most KERNEL_PAGE_SLOT_BYTES), 8-byte aligned:
bool TakeKernelWaitSlot(KernelPageSlots& slots, uint32_t length, uint32_t* slot);
void GiveBackKernelWaitSlot(KernelPageSlots& slots, uint32_t slot);
uint8_t* KernelWaitSlotPlace(const KernelPageSlots& slots, uint32_t slot);
void FreeKernelPageSlots(KernelPageSlots& slots);

// Showing one event of a page, a page's missed events, a page that was refused.
void ShowKernelPageEvent(FormatRun& run, const PendingKernelPage& page, uint64_t traceTime,
                         const uint8_t* data, uint32_t size);
void ShowKernelPageLoss(FormatRun& run, const PendingKernelPage& page);
void ShowRefusedKernelPage(FormatRun& run, const EventRecord& event, const char* why);
void ShowUnreadKernelPage(FormatRun& run, const EventRecord& event);
