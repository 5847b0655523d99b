#include "tools/kelfmt/tracedatrun.h"

#include "tools/kelfmt/formatrun.h"
#include "tools/kelfmt/kernelpages.h"
#include "tracefile/record.h"

extern "C" {
#include <traceevent/kbuffer.h>
}

#include <cstring>

namespace {

// The page header's layout in the words of tracefs events/header_page, from the layout the
// checks took: the time stamp, the commit word of a long, the data.
std::string HeaderPageText(const KernelPageLayout& layout)
{
    return "\tfield: u64 timestamp;\toffset:0;\tsize:8;\tsigned:0;\n"
           "\tfield: local_t commit;\toffset:8;\tsize:" + std::to_string(layout.longSize) +
           ";\tsigned:1;\n"
           "\tfield: int overwrite;\toffset:8;\tsize:1;\tsigned:1;\n"
           "\tfield: char data;\toffset:" + std::to_string(layout.dataOffset) +
           ";\tsize:" + std::to_string(layout.dataSize) + ";\tsigned:1;\n";
}

// One "PID COMM" line of a name; none for a slot without a name or a name with a byte that
// would end its line or its field.
void PutCommandLine(std::string& lines, const KernelNameSlot& slot)
{
    if (slot.pid == NO_KERNEL_PID || slot.nameLength == NO_KERNEL_NAME ||
        slot.nameLength == 0 || slot.nameLength > KERNEL_NAME_MAX) {
        return;
    }
    for (uint8_t i = 0; i < slot.nameLength; i++) {
        if (static_cast<unsigned char>(slot.name[i]) < 0x20 || slot.name[i] == 0x7F) {
            return;
        }
    }
    lines += std::to_string(slot.pid) + " " + std::string(slot.name, slot.nameLength) + "\n";
}

// The kernel's process names as saved_cmdlines lists them: the name each pid had at its last
// event in the file where it had one, else the name read last.
std::string CommandLines(const KernelNames& names, const TraceDatRun& traceDat)
{
    std::string lines;
    for (const KernelNameSlot& slot : names.slots) {
        auto shown = traceDat.namesShown.find(slot.pid);
        if (shown == traceDat.namesShown.end() || shown->second.nameLength == NO_KERNEL_NAME) {
            PutCommandLine(lines, slot);
        }
    }
    for (const auto& [pid, slot] : traceDat.namesShown) {
        PutCommandLine(lines, slot);
    }
    return lines;
}

void PutNumber(uint8_t* bytes, uint64_t value, uint32_t size, bool bigEndian)
{
    for (uint32_t i = 0; i < size; i++) {
        uint32_t shift = 8 * (bigEndian ? size - 1 - i : i);
        bytes[i] = static_cast<uint8_t>(value >> shift);
    }
}

// Whether every event of the page is one kelfmt would print by its format, or one whose format
// the file does not hold (shown by its id alone): readers of the file print it unchecked, and a
// length or offset in the data must not lead them outside the event. The page is walked as the
// lines walk it: the bytes the check took, the commit word counting just them.
bool ArePageEventsSafe(FormatRun& run, TraceDatRun& traceDat, const uint8_t* page,
                       const KernelPageFacts& facts)
{
    const KernelPageLayout& layout = run.kernelPages.layout;
    KernelFormats& formats = run.kernelFormats;
    if (traceDat.walker == nullptr) {
        traceDat.walker = kbuffer_alloc(layout.longSize == 8 ? KBUFFER_LSIZE_8 : KBUFFER_LSIZE_4,
                                        layout.bigEndian ? KBUFFER_ENDIAN_BIG
                                                         : KBUFFER_ENDIAN_LITTLE);
        if (traceDat.walker == nullptr) {
            return false;
        }
    }
    traceDat.walked.assign(facts.pageSize + sizeof(uint64_t), 0);
    memcpy(traceDat.walked.data(), page, layout.dataOffset + facts.readable);
    PutNumber(traceDat.walked.data() + 8, facts.readable, layout.longSize, layout.bigEndian);
    kbuffer_load_subbuffer(traceDat.walker, traceDat.walked.data());
    const uint8_t* events = traceDat.walked.data() + layout.dataOffset;
    unsigned long long time = 0;
    for (void* at = kbuffer_read_event(traceDat.walker, &time); at != nullptr;
         at = kbuffer_next_event(traceDat.walker, &time)) {
        const uint8_t* data = static_cast<const uint8_t*>(at);
        int eventSize = kbuffer_event_size(traceDat.walker);
        if (eventSize < 0 || data < events ||
            static_cast<size_t>(eventSize) > facts.readable - static_cast<size_t>(data - events)) {
            return false;
        }
        uint32_t size = static_cast<uint32_t>(eventSize);
        uint64_t id = 0;
        int32_t index = KernelFormatIndexOfData(formats, data, size, &id);
        if (index < 0) {
            continue;
        }
        const KernelFormat& format = formats.formats[static_cast<size_t>(index)];
        // Readers of the file take fixed fields from the page itself: they must lie within.
        if (size < format.fixedEnd) {
            return false;
        }
        uint32_t region = (size + EVENT_PADDING + 7) & ~7u;
        uint8_t* placed = PlaceEventData(formats.scratch, data, size, region);
        if (placed == nullptr || !IsEventPrintable(format, placed, size)) {
            return false;
        }
    }
    return true;
}

} // namespace

int BeginTraceDatOutput(FormatRun& run, TraceDatRun& traceDat)
{
    traceDat.open = false;
    traceDat.made = false;
    traceDat.walker = nullptr;
    traceDat.unsafePages = 0;
    traceDat.namesShown.clear();
    traceDat.pagesWritten = 0;
    traceDat.eventsWritten = 0;
    InitOutputSink(traceDat.dropped, -1, nullptr, "standard output");
    run.traceDat = &traceDat;
    run.out = &traceDat.dropped;
    if (OpenTraceDat(traceDat.writer, run.options->traceDatPath.c_str(), *run.err) != 0) {
        run.badInput = true;
        run.stopped = true;
        return KELFMT_BAD_INPUT;
    }
    traceDat.open = true;
    return 0;
}

void TakeTraceDatPage(FormatRun& run, const EventRecord& event, const KernelPageFacts& facts)
{
    TraceDatRun& traceDat = *run.traceDat;
    if (!traceDat.open) {
        return;
    }
    const KernelPageLayout& layout = run.kernelPages.layout;
    const uint8_t* page = event.payload + KERNEL_PAGE_FIXED_SIZE;
    if (!ArePageEventsSafe(run, traceDat, page, facts)) {
        traceDat.unsafePages++;
        return;
    }
    uint32_t length = facts.held;
    if (facts.cut) {
        // Of a page cut to fit its record only its whole entries are kept; the count of missed
        // events the kernel stored behind them stays where there is room for it.
        length = layout.dataOffset + facts.readable;
        bool countFits = facts.missedCounted && length + layout.longSize <= facts.pageSize;
        traceDat.mended.assign(page, page + length);
        uint64_t commit = facts.readable | (facts.missed ? KERNEL_COMMIT_MISSED : 0) |
                          (countFits ? KERNEL_COMMIT_MISSED_STORED : 0);
        PutNumber(traceDat.mended.data() + 8, commit, layout.longSize, layout.bigEndian);
        if (countFits) {
            traceDat.mended.resize(length + layout.longSize);
            PutNumber(traceDat.mended.data() + length, facts.missedCount, layout.longSize,
                      layout.bigEndian);
        }
        page = traceDat.mended.data();
        length = static_cast<uint32_t>(traceDat.mended.size());
    }
    uint64_t refusedBefore = traceDat.writer.pagesRefused;
    if (PutTraceDatPage(traceDat.writer, facts.cpu, facts.pageSize, page, length, *run.err) !=
        0) {
        traceDat.open = false;
        run.badInput = true;
        run.stopped = true;
        return;
    }
    if (traceDat.writer.pagesRefused == refusedBefore) {
        traceDat.pagesWritten++;
        traceDat.eventsWritten += facts.events;
    }
}

void NoteTraceDatName(FormatRun& run, uint32_t pid, const KernelNameSlot* slot)
{
    TraceDatRun& traceDat = *run.traceDat;
    auto shown = traceDat.namesShown.find(pid);
    if (shown == traceDat.namesShown.end()) {
        if (traceDat.namesShown.size() >= TRACE_DAT_NAMES_SHOWN) {
            return; // the names read last stand for the rest
        }
        shown = traceDat.namesShown.emplace(pid, KernelNameSlot{}).first;
    }
    if (slot != nullptr && slot->nameLength != NO_KERNEL_NAME) {
        shown->second = *slot;
    } else {
        shown->second = KernelNameSlot{};
        shown->second.nameLength = NO_KERNEL_NAME;
    }
    shown->second.pid = pid;
}

void EndTraceDatOutput(FormatRun& run)
{
    TraceDatRun& traceDat = *run.traceDat;
    kbuffer_free(traceDat.walker);
    traceDat.walker = nullptr;
    if (!traceDat.open) {
        return;
    }
    traceDat.open = false;
    // Bad input that stopped the run makes no file: the inputs were not read to their end.
    if (run.stopped) {
        DiscardTraceDat(traceDat.writer);
        return;
    }
    const KernelPages& pages = run.kernelPages;
    TraceDatHeader header{};
    if (pages.layout.known) {
        header.bigEndian = pages.layout.bigEndian;
        header.longSize = pages.layout.longSize;
        header.headerPage = HeaderPageText(pages.layout);
    }
    for (const KernelFormat& format : run.kernelFormats.formats) {
        header.formats.push_back(TraceDatFormat{format.system, format.text});
    }
    header.commands = CommandLines(pages.names, traceDat);
    if (pages.clockKnown) {
        header.clockName = pages.clockName;
        header.wallOffsetKnown = true;
        header.wallOffset = static_cast<int64_t>(pages.wallOffset);
    }
    header.cpuCount = 0;
    if (FinishTraceDat(traceDat.writer, header, *run.err) != 0) {
        run.badInput = true;
        return;
    }
    traceDat.made = true;
}

void PutTraceDatSummary(FormatRun& run)
{
    if (run.traceDat == nullptr) {
        return;
    }
    const TraceDatRun& traceDat = *run.traceDat;
    const RunTotals& totals = run.totals;
    OutputSink& err = *run.err;
    PutText(err, "trace-cmd file ");
    PutText(err, run.options->traceDatPath.c_str());
    PutText(err, traceDat.made ? ": " : " not made: it would have had ");
    PutDecimal(err, traceDat.pagesWritten);
    PutText(err, " kernel pages (");
    PutDecimal(err, traceDat.eventsWritten);
    PutText(err, " events); left out: ");
    PutDecimal(err, totals.shownByKind[RECORD_KIND_USER]);
    PutText(err, " user, ");
    PutDecimal(err, totals.shownByKind[RECORD_KIND_GENERATED]);
    PutText(err, " generated, ");
    PutDecimal(err, totals.shownByKind[RECORD_KIND_KERNEL]);
    PutText(err, " kernel events not in pages, ");
    PutDecimal(err, totals.shownByKind[RECORD_KIND_LOSS]);
    PutText(err, " loss records, ");
    PutDecimal(err, traceDat.writer.pagesRefused + traceDat.unsafePages +
                        run.kernelPages.counts.damagedPages + run.kernelPages.counts.unreadPages);
    PutText(err, " pages\n");
}
