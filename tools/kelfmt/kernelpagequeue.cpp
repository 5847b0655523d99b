// Kernel pages from their record to their events: each sound page is copied into a slot and
// queued behind the earlier pages of its CPU; the first page of each CPU is loaded into that
// CPU's kbuffer from the CPU's guarded reading slot, and a heap of CPUs, earliest next event first, lets the events out in time
// order over all CPUs. They go out when a read mark says that no later record holds an earlier
// event, when more pages wait than the window holds, and at the end of the input.
#include "tools/kelfmt/kernelpages.h"

#include "tools/kelfmt/formatrun.h"
#include "tools/kelfmt/kernelformatscan.h"
#include "tools/kelfmt/report.h"
#include "tools/kelfmt/tracedatrun.h"
#include "tracefile/record.h"

extern "C" {
#include <traceevent/kbuffer.h>
}

#include <cerrno>
#include <cstring>

namespace {

constexpr KernelCpuPages NO_CPU_PAGES{NO_PENDING_PAGE, NO_PENDING_PAGE, nullptr, 0, nullptr,
                                      false, 0, nullptr, 0, false};

// True when the head of CPU a comes before that of CPU b: by time, then by CPU.
// Worked out without branches: the CPUs' heads interleave, so a branch here is seldom foreseen.
inline bool ComesBefore(const KernelHeapEntry& a, const KernelHeapEntry& b)
{
    return static_cast<bool>(static_cast<int>(a.headTime < b.headTime) |
                             (static_cast<int>(a.headTime == b.headTime) &
                              static_cast<int>(a.cpu < b.cpu)));
}

void SiftDown(KernelPages& pages, size_t at)
{
    std::vector<KernelHeapEntry>& heap = pages.heap;
    size_t count = heap.size();
    KernelHeapEntry held = heap[at];
    for (;;) {
        size_t left = 2 * at + 1;
        if (left >= count) {
            break;
        }
        size_t right = left + 1;
        size_t earliest =
            left + static_cast<size_t>(right < count && ComesBefore(heap[right], heap[left]));
        if (!ComesBefore(heap[earliest], held)) {
            break;
        }
        heap[at] = heap[earliest];
        at = earliest;
    }
    heap[at] = held;
}

void PushHeap(KernelPages& pages, uint16_t cpu)
{
    std::vector<KernelHeapEntry>& heap = pages.heap;
    KernelHeapEntry entry{pages.cpus[cpu].headTime, cpu};
    heap.push_back(entry);
    pages.cpus[cpu].inHeap = true;
    size_t at = heap.size() - 1;
    while (at > 0) {
        size_t parent = (at - 1) / 2;
        if (!ComesBefore(entry, heap[parent])) {
            break;
        }
        heap[at] = heap[parent];
        at = parent;
    }
    heap[at] = entry;
}

void PopHeap(KernelPages& pages)
{
    std::vector<KernelHeapEntry>& heap = pages.heap;
    pages.cpus[heap[0].cpu].inHeap = false;
    heap[0] = heap.back();
    heap.pop_back();
    if (!heap.empty()) {
        SiftDown(pages, 0);
    }
}

// The CPU's first page is done: its place goes back, and the CPU's reading slot when no page of
// it waits any more.
void DropFirstPage(KernelPages& pages, KernelCpuPages& cpu)
{
    uint32_t index = cpu.first;
    PendingKernelPage& page = pages.pages[index];
    cpu.first = page.next;
    if (page.bytes != nullptr) {
        GiveBackKernelWaitSlot(pages.slots, page.slot);
        page.bytes = nullptr;
    }
    if (cpu.first == NO_PENDING_PAGE) {
        cpu.last = NO_PENDING_PAGE;
        GiveBackKernelPageSlot(pages.slots, cpu.readSlot);
        cpu.loaded = nullptr;
    }
    pages.freePages.push_back(index);
    pages.pending--;
}

// Whether kbuffer's event lies within the bytes the check walked. It always does, since the
// check walks as kbuffer does; should a library ever walk differently, its page ends here.
bool IsWithinCheckedBytes(const KernelPages& pages, const KernelCpuPages& cpu,
                          const PendingKernelPage& page, const uint8_t* data, int size)
{
    const uint8_t* events = cpu.loaded + pages.layout.dataOffset;
    const uint8_t* end = events + page.facts.readable;
    return data != nullptr && size >= 0 && data >= events && data <= end &&
           static_cast<size_t>(size) <= static_cast<size_t>(end - data);
}

// Takes the event kbuffer is at as the CPU's head; false when the page has no more.
bool TakeReaderEvent(KernelPages& pages, KernelCpuPages& cpu, bool next)
{
    unsigned long long time = 0;
    void* data = next ? kbuffer_next_event(cpu.reader, &time)
                      : kbuffer_read_event(cpu.reader, &time);
    if (data == nullptr) {
        return false;
    }
    uint8_t* bytes = static_cast<uint8_t*>(data);
    int size = kbuffer_event_size(cpu.reader);
    if (!IsWithinCheckedBytes(pages, cpu, pages.pages[cpu.first], bytes, size)) {
        return false;
    }
    cpu.headIsNotice = false;
    cpu.headTime = time;
    cpu.headData = bytes;
    cpu.headSize = static_cast<uint32_t>(size);
    return true;
}

// Loads the CPU's first page and takes what comes first in it; pages with nothing to show are
// dropped. False when no page is left.
bool LoadFirstPage(KernelPages& pages, KernelCpuPages& cpu)
{
    while (cpu.first != NO_PENDING_PAGE) {
        PendingKernelPage& page = pages.pages[cpu.first];
        if (page.bytes != nullptr) {
            // From its waiting slot into the reading slot, where kbuffer cannot read past it.
            cpu.loaded = KernelPageSlotPlace(pages.slots, cpu.readSlot, page.length);
            memcpy(cpu.loaded, page.bytes, page.length);
            GiveBackKernelWaitSlot(pages.slots, page.slot);
            page.bytes = nullptr;
        }
        kbuffer_load_subbuffer(cpu.reader, cpu.loaded);
        if (page.noticeDue) {
            cpu.headIsNotice = true;
            cpu.headTime = page.facts.timestamp;
            return true;
        }
        if (TakeReaderEvent(pages, cpu, false)) {
            return true;
        }
        DropFirstPage(pages, cpu);
    }
    return false;
}

// Moves the CPU past its head; false when nothing of it waits any more.
bool AdvanceHead(KernelPages& pages, KernelCpuPages& cpu)
{
    bool wasNotice = cpu.headIsNotice;
    if (wasNotice) {
        pages.pages[cpu.first].noticeDue = false;
    }
    if (TakeReaderEvent(pages, cpu, !wasNotice)) {
        return true;
    }
    DropFirstPage(pages, cpu);
    return LoadFirstPage(pages, cpu);
}

// The wall-clock offset of a page that came before any clock record and is let out before one
// came: that of the first clock record of the inputs, or none.
void ResolvePageClock(FormatRun& run, PendingKernelPage& page)
{
    KernelPages& pages = run.kernelPages;
    if (!pages.walkedClockKnown) {
        WalkInputsForKernelDescriptions(run);
    }
    page.clockKnown = true;
    page.wallOffset = pages.walkedClockKnown ? pages.walkedWallOffset : 0;
    if (!pages.walkedClockKnown) {
        pages.counts.withoutClock += page.facts.events;
    }
}

// Reports that pages cannot be held, and stops the run unless --keep-going.
void ReportNoRoom(FormatRun& run, const char* fileName, uint64_t fileOffset)
{
    ReportBadInput(run, fileName, fileOffset,
                   "no memory to hold a kernel page: %s; the page's events are not shown",
                   strerror(errno != 0 ? errno : ENOMEM));
}

// The checked page as kbuffer will read it: its header, with the commit word counting the
// bytes walked and no missed-events flags (its losses are taken from the check), and those
// bytes. A page of a CPU with none waiting goes straight into the CPU's reading slot, which it
// takes; one behind others waits in a waiting slot.
bool PlacePage(KernelPages& pages, KernelCpuPages& cpu, const uint8_t* page,
               const KernelPageFacts& facts, PendingKernelPage& pending)
{
    uint32_t length = pages.layout.dataOffset + facts.readable;
    uint8_t* bytes;
    if (cpu.first == NO_PENDING_PAGE) {
        if (!TakeKernelPageSlot(pages.slots, &cpu.readSlot)) {
            return false;
        }
        bytes = KernelPageSlotPlace(pages.slots, cpu.readSlot, length);
        cpu.loaded = bytes;
        pending.bytes = nullptr;
    } else {
        if (!TakeKernelWaitSlot(pages.slots, length, &pending.slot)) {
            return false;
        }
        bytes = KernelWaitSlotPlace(pages.slots, pending.slot);
        pending.bytes = bytes;
    }
    memcpy(bytes, page, length);
    uint32_t longSize = pages.layout.longSize;
    for (uint32_t i = 0; i < longSize; i++) {
        uint32_t shift = 8 * (pages.layout.bigEndian ? longSize - 1 - i : i);
        bytes[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(facts.readable) >> shift);
    }
    pending.length = length;
    return true;
}

} // namespace

void InitKernelPages(KernelPages& pages)
{
    pages.layout = KernelPageLayout{false, 0, false, 0, 0};
    pages.slots = KernelPageSlots{};
    pages.pages.clear();
    pages.freePages.clear();
    pages.pending = 0;
    pages.cpus.clear();
    pages.heap.clear();
    pages.clockKnown = false;
    pages.wallOffset = 0;
    memset(pages.clockName, 0, sizeof pages.clockName);
    pages.awaitingClock = 0;
    pages.walkedClockKnown = false;
    pages.walkedWallOffset = 0;
    pages.anyLetOut = false;
    pages.lastLetOut = 0;
    pages.names = KernelNames{{}, 0, 0, 0};
    pages.walkedNames = KernelNames{{}, 0, 0, 0};
    pages.counts = KernelPageCounts{};
}

void FreeKernelPages(KernelPages& pages)
{
    for (KernelCpuPages& cpu : pages.cpus) {
        kbuffer_free(cpu.reader);
    }
    FreeKernelPageSlots(pages.slots);
    KernelPageCounts counts = pages.counts;
    InitKernelPages(pages);
    pages.counts = counts;
}

void TakeKernelPageRecord(FormatRun& run, const EventRecord& event, const char* fileName)
{
    KernelPages& pages = run.kernelPages;
    KernelPageCounts& counts = pages.counts;
    if (!pages.layout.known) {
        WalkInputsForKernelDescriptions(run);
    }
    if (!pages.layout.known) {
        counts.unreadPages++;
        ShowUnreadKernelPage(run, event);
        return;
    }
    KernelPageFacts facts;
    char why[256];
    bool sound = CheckKernelPage(pages.layout, event.payload, event.payloadSize, facts, why,
                                 sizeof why);
    if (sound && facts.cpu != event.minor) {
        snprintf(why, sizeof why, "cpu %u: the record's minor code names cpu %u", facts.cpu,
                 event.minor);
        sound = false;
    }
    if (!sound) {
        counts.damagedPages++;
        run.totals.damagedPayloads++;
        run.badInput = true;
        ShowRefusedKernelPage(run, event, why);
        return;
    }
    counts.pages++;
    counts.events += facts.events;
    run.totals.eventsRead += facts.events;
    if (facts.missed) {
        KernelCpuLoss& loss = counts.losses[facts.cpu];
        if (facts.missedCounted) {
            loss.marked += facts.missedCount;
        } else {
            loss.uncountedPages++;
        }
    }
    if (run.traceDat != nullptr) {
        // A page that went into the file also waits to be shown, to nowhere, so that its
        // events' processes are named as kelfmt's lines would name them.
        uint64_t writtenBefore = run.traceDat->pagesWritten;
        TakeTraceDatPage(run, event, facts);
        if (run.traceDat->pagesWritten == writtenBefore) {
            return;
        }
    }
    if (facts.events == 0 && !facts.missed) {
        return;
    }
    if (facts.cpu >= pages.cpus.size()) {
        pages.cpus.resize(static_cast<size_t>(facts.cpu) + 1, NO_CPU_PAGES);
    }
    KernelCpuPages& cpu = pages.cpus[facts.cpu];
    errno = 0;
    if (cpu.reader == nullptr) {
        cpu.reader = kbuffer_alloc(pages.layout.longSize == 8 ? KBUFFER_LSIZE_8 : KBUFFER_LSIZE_4,
                                   pages.layout.bigEndian ? KBUFFER_ENDIAN_BIG
                                                          : KBUFFER_ENDIAN_LITTLE);
    }
    uint32_t index;
    if (pages.freePages.empty()) {
        index = static_cast<uint32_t>(pages.pages.size());
        pages.pages.push_back(PendingKernelPage{});
    } else {
        index = pages.freePages.back();
        pages.freePages.pop_back();
    }
    PendingKernelPage& page = pages.pages[index];
    if (cpu.reader == nullptr ||
        !PlacePage(pages, cpu, event.payload + KERNEL_PAGE_FIXED_SIZE, facts, page)) {
        pages.freePages.push_back(index);
        ReportNoRoom(run, fileName, event.fileOffset);
        return;
    }
    page.next = NO_PENDING_PAGE;
    page.facts = facts;
    page.clockKnown = pages.clockKnown;
    page.wallOffset = pages.wallOffset;
    page.noticeDue = facts.missed;
    page.fileName = fileName;
    page.fileOffset = event.fileOffset;
    page.sequence = event.sequence;
    page.writerCpu = event.cpu;
    page.writerPid = event.pid;
    page.writerTid = event.tid;
    if (!page.clockKnown) {
        pages.awaitingClock++;
    }
    pages.pending++;
    bool wasEmpty = cpu.first == NO_PENDING_PAGE;
    if (wasEmpty) {
        cpu.first = index;
    } else {
        pages.pages[cpu.last].next = index;
    }
    cpu.last = index;
    if (wasEmpty && LoadFirstPage(pages, cpu)) {
        PushHeap(pages, facts.cpu);
    }
    if (pages.pending > PENDING_PAGES_MAX) {
        LetOutKernelEvents(run, UINT64_MAX, PENDING_PAGES_MAX);
    }
}

void LetOutKernelEvents(FormatRun& run, uint64_t upTo, uint32_t pagesLeft)
{
    KernelPages& pages = run.kernelPages;
    while (!pages.heap.empty() && pages.pending > pagesLeft && !run.out->failed) {
        uint16_t cpuNumber = pages.heap[0].cpu;
        KernelCpuPages& cpu = pages.cpus[cpuNumber];
        if (cpu.headTime > upTo) {
            break;
        }
        PendingKernelPage& page = pages.pages[cpu.first];
        if (!page.clockKnown) {
            ResolvePageClock(run, page);
            pages.awaitingClock--;
        }
        if (cpu.headIsNotice) {
            ShowKernelPageLoss(run, page);
        } else {
            if (pages.anyLetOut && cpu.headTime < pages.lastLetOut) {
                pages.counts.outOfOrder++;
            } else {
                pages.lastLetOut = cpu.headTime;
            }
            pages.anyLetOut = true;
            ShowKernelPageEvent(run, page, cpu.headTime, cpu.headData, cpu.headSize);
        }
        if (AdvanceHead(pages, cpu)) {
            pages.heap[0].headTime = cpu.headTime;
            SiftDown(pages, 0);
        } else {
            PopHeap(pages);
        }
    }
}

void TakeKernelClockRecord(FormatRun& run, const EventRecord& event)
{
    KernelPages& pages = run.kernelPages;
    if (event.payloadSize < sizeof(KernelClockPayload)) {
        pages.counts.clocksRefused++;
        return;
    }
    pages.counts.clocks++;
    KernelClockPayload clock;
    memcpy(&clock, event.payload, sizeof clock);
    pages.clockKnown = true;
    pages.wallOffset = clock.wallTime - clock.traceTime;
    memcpy(pages.clockName, clock.clockName, sizeof clock.clockName);
    pages.clockName[sizeof clock.clockName] = '\0';
    if (pages.awaitingClock == 0) {
        return;
    }
    // Pages that came before the first clock record take this one.
    for (PendingKernelPage& page : pages.pages) {
        if (!page.clockKnown && page.length != 0) {
            page.clockKnown = true;
            page.wallOffset = pages.wallOffset;
        }
    }
    pages.awaitingClock = 0;
}

void TakeKernelReadMark(FormatRun& run, const EventRecord& event)
{
    KernelPages& pages = run.kernelPages;
    if (event.payloadSize < sizeof(KernelReadMark)) {
        pages.counts.readMarksRefused++;
        return;
    }
    pages.counts.readMarks++;
    KernelReadMark mark;
    memcpy(&mark, event.payload, sizeof mark);
    LetOutKernelEvents(run, mark.traceTime, 0);
}

void TakeKernelNamesRecord(FormatRun& run, const EventRecord& event)
{
    KernelPages& pages = run.kernelPages;
    KernelNamesPayload fixed{0, 0};
    if (event.payloadSize >= KERNEL_NAMES_FIXED_SIZE) {
        memcpy(&fixed, event.payload, sizeof fixed);
    }
    if (event.payloadSize < KERNEL_NAMES_FIXED_SIZE ||
        (fixed.table != KERNEL_NAMES_COMMANDS && fixed.table != KERNEL_NAMES_THREAD_GROUPS)) {
        pages.counts.namesRefused++;
        return;
    }
    pages.counts.names++;
    TakeKernelNames(pages.names, fixed.table, event.payload + KERNEL_NAMES_FIXED_SIZE,
                    event.payloadSize - KERNEL_NAMES_FIXED_SIZE);
}

void TakeKernelPageFormatRecord(FormatRun& run, const EventRecord& event)
{
    KernelPages& pages = run.kernelPages;
    pages.counts.pageFormats++;
    if (!pages.layout.known && !TakeKernelPageLayout(event, pages.layout)) {
        pages.counts.pageFormatsRefused++;
    }
}

void CountKernelCounterLoss(FormatRun& run, const EventRecord& event, uint64_t lost)
{
    if (event.major == 1) {
        run.kernelPages.counts.counterRecords++;
        run.kernelPages.counts.losses[event.minor].counted += lost;
    }
}
