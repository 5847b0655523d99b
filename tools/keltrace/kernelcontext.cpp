// What makes pages readable on their own, built for the stream. A type or process is covered
// in a window when it was seen in it or in the window before (whose types and processes the
// group that opened this window carried); an uncovered one gets its records right before the
// page, and is seen from then on. A process that the tables, as last read, do not name yet
// is named by the next group, once the tables were read again.
#include "tools/keltrace/kernelcontext.h"

#include "tracefile/record.h"

#include <cstring>

namespace {

// The page format record: the kernel's long, the byte order, and the text of header_page.
void AppendPageFormatRecord(KernelStream& stream)
{
    const std::string& text = stream.instance->layout.headerText;
    size_t size = KERNEL_PAGE_FORMAT_FIXED_SIZE + text.size();
    if (size > TRACE_RECORD_MAX_PAYLOAD) {
        return; // the kernel's description is a few hundred bytes
    }
    uint8_t* payload = AppendKernelRecord(stream.context, RECORD_KIND_KERNEL_PAGE_FORMAT, 0, 0,
                                          size);
    KernelPageFormatPayload fixed;
    fixed.longSize = static_cast<uint8_t>(stream.instance->layout.commitSize);
    fixed.flags = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? KERNEL_FORMAT_FLAG_BIG_ENDIAN : 0;
    fixed.reserved = 0;
    memcpy(payload, &fixed, sizeof fixed);
    memcpy(payload + sizeof fixed, text.data(), text.size());
    stream.contextRecords++;
}

// Appends the format of `id` when it is known.
void AppendFormat(KernelStream& stream, uint16_t id)
{
    KernelEventType& type = KernelEventTypeOf(*stream.formats, *stream.instance, id);
    if (type.known) {
        AppendKernelFormatRecord(stream.context, *stream.formats, type, id);
        stream.contextRecords++;
    }
}

// Names records of one table for the pids given: their lines, as many records as they take.
// A pid the table does not name gets no line; the first time that happens to a pid, the tables
// are read again soon (a process named since the last read gets its name then; one the kernel
// never names does not make them be read over and over).
void AppendNames(KernelStream& stream, const KernelNameTable& table, uint16_t tableId,
                 const uint32_t* pids, size_t count)
{
    constexpr size_t ROOM = TRACE_RECORD_MAX_PAYLOAD - KERNEL_NAMES_FIXED_SIZE;
    std::string lines;
    for (size_t i = 0; i <= count; i++) {
        size_t length = 0;
        const char* line = i < count ? FindKernelNameLine(table, pids[i], &length) : nullptr;
        if (i < count && line == nullptr && pids[i] < stream.pidNameMissed.size() &&
            stream.pidNameMissed[pids[i]] == 0) {
            stream.pidNameMissed[pids[i]] = 1;
            stream.namesMissed = true;
            stream.missedPids.push_back(pids[i]);
        }
        if (!lines.empty() && (i == count || lines.size() + length > ROOM)) {
            uint8_t* payload = AppendKernelRecord(stream.context, RECORD_KIND_KERNEL_NAMES, 0, 0,
                                                  KERNEL_NAMES_FIXED_SIZE + lines.size());
            KernelNamesPayload fixed{tableId, 0};
            memcpy(payload, &fixed, sizeof fixed);
            memcpy(payload + sizeof fixed, lines.data(), lines.size());
            stream.contextRecords++;
            lines.clear();
        }
        if (line != nullptr && length <= ROOM) {
            lines.append(line, length);
        }
    }
}

void AppendNamesOf(KernelStream& stream, const uint32_t* pids, size_t count)
{
    AppendNames(stream, stream.names->commands, KERNEL_NAMES_COMMANDS, pids, count);
    if (stream.instance->threadGroups) {
        AppendNames(stream, stream.names->threadGroups, KERNEL_NAMES_THREAD_GROUPS, pids, count);
    }
}

bool IsCovered(uint32_t seenIn, uint32_t window)
{
    return seenIn + 1 >= window;
}

// Notes the type as seen in this window; true when it was not covered.
bool SeeType(KernelStream& stream, uint16_t id)
{
    uint32_t& seenIn = stream.typeWindow[id];
    bool covered = IsCovered(seenIn, stream.window);
    if (seenIn != stream.window) {
        seenIn = stream.window;
        stream.windowTypes.push_back(id);
    }
    return !covered;
}

bool SeePid(KernelStream& stream, uint32_t pid)
{
    if (pid >= stream.pidWindow.size()) {
        size_t grown = stream.pidWindow.size() * 2;
        stream.pidWindow.resize(pid < grown ? grown : static_cast<size_t>(pid) + 1, 0);
        stream.pidNameMissed.resize(stream.pidWindow.size(), 0);
    }
    uint32_t& seenIn = stream.pidWindow[pid];
    bool covered = IsCovered(seenIn, stream.window);
    if (seenIn != stream.window) {
        seenIn = stream.window;
        stream.windowPids.push_back(pid);
    }
    return !covered;
}

} // namespace

void BuildContextGroup(KernelStream& stream)
{
    AppendPageFormatRecord(stream);
    AppendKernelClockRecord(stream.context, *stream.clock);
    stream.contextRecords++;
    for (uint16_t id : stream.windowTypes) {
        AppendFormat(stream, id);
    }
    AppendNamesOf(stream, stream.windowPids.data(), stream.windowPids.size());
    stream.windowTypes.clear();
    stream.windowPids.clear();
    stream.window++;
}

void BuildMissedNames(KernelStream& stream, const std::vector<uint32_t>& pids)
{
    AppendNamesOf(stream, pids.data(), pids.size());
}

void BuildPageContext(KernelStream& stream, const KernelBatch& batch, const KernelBatchPage& page,
                      PageContextUse use)
{
    for (uint32_t i = 0; i < page.typeCount; i++) {
        uint16_t id = batch.keys.types[page.firstType + i];
        if (SeeType(stream, id) && use != PAGE_CONTEXT_NONE) {
            AppendFormat(stream, id);
        }
    }
    std::vector<uint32_t>& uncovered = stream.uncoveredPids;
    uncovered.clear();
    for (uint32_t i = 0; i < page.pidCount; i++) {
        uint32_t pid = batch.keys.pids[page.firstPid + i];
        if (SeePid(stream, pid)) {
            uncovered.push_back(pid);
        }
    }
    if (uncovered.empty() || use == PAGE_CONTEXT_NONE) {
        return;
    }
    if (use == PAGE_CONTEXT_NOW) {
        AppendNamesOf(stream, uncovered.data(), uncovered.size());
        return;
    }
    // Gathered: the bytes of their lines, and of the records' fixed parts once per table (the
    // lines of a write's pages seldom take more than one record).
    size_t tables = stream.instance->threadGroups ? 2 : 1;
    if (stream.gatheredPids.empty()) {
        stream.gatheredBytes = tables * (TRACE_RECORD_HEADER_SIZE + KERNEL_NAMES_FIXED_SIZE);
    }
    for (uint32_t pid : uncovered) {
        size_t length = 0;
        if (FindKernelNameLine(stream.names->commands, pid, &length) != nullptr) {
            stream.gatheredBytes += length;
        }
        if (stream.instance->threadGroups &&
            FindKernelNameLine(stream.names->threadGroups, pid, &length) != nullptr) {
            stream.gatheredBytes += length;
        }
        stream.gatheredPids.push_back(pid);
    }
}

void BuildGatheredNames(KernelStream& stream)
{
    if (!stream.gatheredPids.empty()) {
        AppendNamesOf(stream, stream.gatheredPids.data(), stream.gatheredPids.size());
    }
    stream.gatheredPids.clear();
    stream.gatheredBytes = 0;
}
