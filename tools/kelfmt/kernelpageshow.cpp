// The events of kernel pages as they are let out, and the lines of pages that are not read:
// each event printed as a kernel event record's is, with its own time (the trace clock moved to
// the wall clock by the latest clock record), its common_pid, its page's CPU, the process name
// the names records give it ("<idle>" for pid 0, "<...>" when unknown, as ftrace prints them)
// and its fields through the same checked print path.
#include "tools/kelfmt/kernelpages.h"

#include "tools/kelfmt/escape.h"
#include "tools/kelfmt/filter.h"
#include "tools/kelfmt/formatrun.h"
#include "tools/kelfmt/ftracetext.h"
#include "tools/kelfmt/jsonoutput.h"
#include "tools/kelfmt/kernelformatscan.h"
#include "tools/kelfmt/kernelpayload.h"
#include "tools/kelfmt/kerneltimeline.h"
#include "tools/kelfmt/outputsink.h"
#include "tools/kelfmt/textoutput.h"
#include "tools/kelfmt/timetext.h"
#include "tools/kelfmt/tracedatrun.h"
#include "tracefile/record.h"

#include <cstdio>
#include <cstring>

namespace {

const char IDLE_NAME[] = "<idle>";
const char UNKNOWN_NAME[] = "<...>";

// The event's common_pid, read as its format lays it out (where there is none, where every
// kernel has it); bytes the data lacks count as zeros.
uint32_t ReadEventPid(const FormatRun& run, const KernelFormat* format, const uint8_t* data,
                      uint32_t size)
{
    int offset = format != nullptr && format->pidOffset >= 0 ? format->pidOffset : 4;
    int length = format != nullptr && format->pidOffset >= 0 ? format->pidSize : 4;
    bool bigEndian = run.kernelPages.layout.bigEndian;
    // Four bytes in the machine's byte order, within the data: read at once.
    if (length == 4 && bigEndian == (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) &&
        static_cast<size_t>(offset) + 4 <= size) {
        uint32_t pid;
        memcpy(&pid, data + offset, sizeof pid);
        return pid;
    }
    uint64_t value = 0;
    for (int i = 0; i < length; i++) {
        int index = bigEndian ? i : length - 1 - i;
        size_t at = static_cast<size_t>(offset + index);
        value = value << 8 | (at < size ? data[at] : 0);
    }
    return static_cast<uint32_t>(value);
}

// A record standing for the event, for the filters and the summary: its own time and pid.
EventRecord FilterRecord(const PendingKernelPage& page, uint64_t time, uint32_t pid)
{
    EventRecord record{};
    record.kind = RECORD_KIND_KERNEL;
    record.cpu = page.writerCpu;
    record.minor = page.facts.cpu;
    record.pid = pid;
    record.tid = page.writerTid;
    record.sequence = page.sequence;
    record.timestamp = time;
    record.payload = nullptr;
    record.payloadSize = 0;
    record.fileOffset = page.fileOffset;
    return record;
}

void CountShown(FormatRun& run, uint64_t time)
{
    RunTotals& totals = run.totals;
    totals.eventsShown++;
    totals.shownByKind[RECORD_KIND_KERNEL]++;
    if (!totals.anyShown || time < totals.firstShown) {
        totals.firstShown = time;
    }
    if (!totals.anyShown || time > totals.lastShown) {
        totals.lastShown = time;
    }
    totals.anyShown = true;
}

// The process's names: from the names records met so far; else from all of the inputs (names
// may be written after the pages of a process), walked for once.
const KernelNameSlot* FindNameOfPid(FormatRun& run, uint32_t pid)
{
    KernelPages& pages = run.kernelPages;
    const KernelNameSlot* slot = FindKernelName(pages.names, pid);
    if (slot != nullptr && slot->nameLength != NO_KERNEL_NAME) {
        return slot;
    }
    WalkInputsForKernelDescriptions(run);
    const KernelNameSlot* walked = FindKernelName(pages.walkedNames, pid);
    return walked != nullptr && (slot == nullptr || walked->nameLength != NO_KERNEL_NAME) ? walked
                                                                                          : slot;
}

} // namespace

void ShowKernelPageEvent(FormatRun& run, const PendingKernelPage& page, uint64_t traceTime,
                         const uint8_t* data, uint32_t size)
{
    uint64_t id = 0;
    const KernelFormat* format = FindKernelFormatOfData(run, data, size, &id);
    uint32_t pid = ReadEventPid(run, format, data, size);
    uint64_t time = traceTime + page.wallOffset;
    EventRecord record = FilterRecord(page, time, pid);
    // Without a filter every event is shown: the filters are not asked.
    const KelfmtOptions& options = *run.options;
    bool filtered = options.sinceGiven || options.untilGiven || !options.pids.empty() ||
                    !options.eventNames.empty();
    if (filtered && !IsEventSelected(options, record)) {
        return;
    }
    if (run.ftrace != nullptr && run.ftrace->counting) {
        PutFtraceEvent(run, KernelEvent{}, nullptr, traceTime, data, size);
        return;
    }
    if (run.traceDat != nullptr) {
        if (pid != 0) {
            NoteTraceDatName(run, pid, FindNameOfPid(run, pid));
        }
        return;
    }
    CountShown(run, time);
    KernelEvent kernel;
    kernel.time = time;
    kernel.pid = pid;
    kernel.cpu = page.facts.cpu;
    kernel.flags = KERNEL_FLAG_RAW_FIELDS;
    kernel.fields = data;
    kernel.fieldsLength = size;
    bool walkedBefore = run.formatsWalked;
    const KernelNameSlot* slot = pid == 0 ? nullptr : FindNameOfPid(run, pid);
    if (format != nullptr && !walkedBefore && run.formatsWalked) {
        // Naming the process may have walked the inputs, whose formats are added to the ones
        // held and may move them: the event's format is found again.
        format = FindKernelFormatOfData(run, data, size, &id);
    }
    if (pid == 0) {
        kernel.comm = reinterpret_cast<const uint8_t*>(IDLE_NAME);
        kernel.commLength = sizeof IDLE_NAME - 1;
    } else if (slot != nullptr && slot->nameLength != NO_KERNEL_NAME) {
        kernel.comm = reinterpret_cast<const uint8_t*>(slot->name);
        kernel.commLength = slot->nameLength;
    } else {
        kernel.comm = reinterpret_cast<const uint8_t*>(UNKNOWN_NAME);
        kernel.commLength = sizeof UNKNOWN_NAME - 1;
    }
    // An event whose format is not used is named by the format when it was parsed, else by
    // its id.
    char unknown[40];
    const std::string* name = nullptr;
    if (format != nullptr) {
        name = &format->fullName;
    } else if (id <= UINT16_MAX) {
        auto refused = run.kernelFormats.refusedNames.find(static_cast<uint16_t>(id));
        if (refused != run.kernelFormats.refusedNames.end()) {
            name = &refused->second;
        }
    }
    if (name != nullptr) {
        kernel.name = reinterpret_cast<const uint8_t*>(name->data());
        kernel.nameLength = name->size();
    } else {
        int length = snprintf(unknown, sizeof unknown, "event %llu",
                              static_cast<unsigned long long>(id));
        kernel.name = reinterpret_cast<const uint8_t*>(unknown);
        kernel.nameLength = static_cast<size_t>(length);
    }
    if (run.ftrace != nullptr) {
        PutFtraceEvent(run, kernel, format, traceTime, data, size);
        return;
    }
    if (!run.options->json) {
        PutKernelEventText(run, kernel);
        PutChar(*run.out, '\n');
        return;
    }
    PutKernelTimelineEvent(run, kernel, format, slot, data, size, record);
}

void ShowKernelPageLoss(FormatRun& run, const PendingKernelPage& page)
{
    uint64_t time = page.facts.timestamp + page.wallOffset;
    if (run.options->json) {
        BreakKernelTimelineLane(run, page.facts.cpu);
    }
    if (!IsTimeSelected(*run.options, time)) {
        return;
    }
    if (run.ftrace != nullptr) {
        NoteFtraceLoss(run, page);
        return;
    }
    OutputSink& out = *run.out;
    const KernelPageFacts& facts = page.facts;
    if (run.options->json) {
        BeginJsonEvent(run, "kernel events lost", "loss", time, 0, 0, true);
        PutJsonKey(out, "count", true);
        if (facts.missedCounted) {
            PutDecimal(out, facts.missedCount);
        } else {
            PutText(out, "null");
        }
        PutJsonKey(out, "reason", false);
        PutJsonText(out, "the kernel's ring buffer overran before this page");
        PutJsonKey(out, "eventCpu", false);
        PutDecimal(out, facts.cpu);
        PutJsonKey(out, "file", false);
        PutJsonText(out, page.fileName);
        PutJsonKey(out, "offset", false);
        PutDecimal(out, page.fileOffset);
        EndJsonEvent(run);
        return;
    }
    PutWallClock(out, run.timeText, time);
    PutText(out, " -- ");
    if (facts.missedCounted) {
        PutDecimal(out, facts.missedCount);
        PutText(out, facts.missedCount == 1 ? " kernel event lost" : " kernel events lost");
    } else {
        PutText(out, "kernel events lost (how many is not known)");
    }
    PutText(out, " on cpu ");
    PutDecimal(out, facts.cpu);
    PutText(out, ": the kernel's ring buffer overran before this page (");
    PutText(out, page.fileName);
    PutText(out, ", offset ");
    PutDecimal(out, page.fileOffset);
    PutText(out, ")\n");
}

// The page record as the filters see it: a kernel record of the writer at its time.
static bool IsPageRecordSelected(const FormatRun& run, const EventRecord& event)
{
    EventRecord record = event;
    record.kind = RECORD_KIND_KERNEL;
    record.payload = nullptr;
    record.payloadSize = 0;
    return IsEventSelected(*run.options, record);
}

void ShowRefusedKernelPage(FormatRun& run, const EventRecord& event, const char* why)
{
    // The kernel's layout has no place for a page that cannot be read: the summary counts it.
    if (!IsPageRecordSelected(run, event) || run.ftrace != nullptr) {
        return;
    }
    OutputSink& out = *run.out;
    if (run.options->json) {
        BeginJsonEvent(run, "kernel", "kernel", event.timestamp, event.pid, event.tid, false);
        PutJsonRecordArgs(out, event);
        PutJsonKey(out, "damaged", false);
        PutText(out, "true");
        PutJsonKey(out, "page", false);
        PutDecimal(out, event.payloadSize);
        PutJsonKey(out, "reason", false);
        PutJsonText(out, why);
        EndJsonEvent(run);
        return;
    }
    PutLineStart(run, event, "kernel");
    PutText(out, " DAMAGED page (");
    PutDecimal(out, event.payloadSize);
    PutText(out, " bytes): ");
    PutText(out, why);
    PutChar(out, '\n');
}

void ShowUnreadKernelPage(FormatRun& run, const EventRecord& event)
{
    // The kernel's layout has no place for a page that cannot be read: the summary counts it.
    if (!IsPageRecordSelected(run, event) || run.ftrace != nullptr) {
        return;
    }
    OutputSink& out = *run.out;
    if (run.options->json) {
        BeginJsonEvent(run, "kernel", "kernel", event.timestamp, event.pid, event.tid, false);
        PutJsonRecordArgs(out, event);
        PutJsonKey(out, "page", false);
        PutDecimal(out, event.payloadSize);
        PutJsonKey(out, "reason", false);
        PutJsonText(out, "page format not in the input");
        EndJsonEvent(run);
        return;
    }
    PutLineStart(run, event, "kernel");
    PutText(out, " page (");
    PutDecimal(out, event.payloadSize);
    PutText(out, " bytes) of cpu ");
    PutDecimal(out, event.minor);
    PutText(out, " not read: [page format not in the input]\n");
}
