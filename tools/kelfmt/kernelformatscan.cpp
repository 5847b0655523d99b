#include "tools/kelfmt/kernelformatscan.h"

#include "tools/kelfmt/cursor.h"
#include "tracefile/record.h"

#include <cstring>

namespace {

// Opens the input again for a walk of its own, so that the walk showing the events keeps its
// window; false when it cannot (nothing is reported: the other walk reports the input).
bool ReopenInput(const InputFile& input, InputFile& again, FormatRun& walk)
{
    if (input.image != nullptr) {
        OpenInputImage(again, InputImage{input.name.c_str(), input.image, input.size});
        return true;
    }
    // One input at a time, beside the windows of the walk showing the events: a small window.
    return OpenInputFile(again, input.name, INPUT_WINDOW_MIN, walk);
}

// What the walk takes of a record: every event format, the first page format and clock, and
// every names record.
void TakeDescription(FormatRun& run, const EventRecord& event)
{
    KernelPages& pages = run.kernelPages;
    switch (event.kind) {
    case RECORD_KIND_KERNEL_FORMAT:
        TakeKernelFormat(run.kernelFormats, event);
        break;
    case RECORD_KIND_KERNEL_PAGE_FORMAT:
        if (!pages.layout.known) {
            TakeKernelPageLayout(event, pages.layout);
        }
        break;
    case RECORD_KIND_KERNEL_NAMES:
        if (event.payloadSize >= KERNEL_NAMES_FIXED_SIZE) {
            KernelNamesPayload fixed;
            memcpy(&fixed, event.payload, sizeof fixed);
            if (fixed.table == KERNEL_NAMES_COMMANDS || fixed.table == KERNEL_NAMES_THREAD_GROUPS) {
                TakeKernelNames(pages.walkedNames, fixed.table,
                                event.payload + KERNEL_NAMES_FIXED_SIZE,
                                event.payloadSize - KERNEL_NAMES_FIXED_SIZE);
            }
        }
        break;
    case RECORD_KIND_KERNEL_CLOCK:
        if (!pages.walkedClockKnown && event.payloadSize >= sizeof(KernelClockPayload)) {
            KernelClockPayload clock;
            memcpy(&clock, event.payload, sizeof clock);
            pages.walkedClockKnown = true;
            pages.walkedWallOffset = clock.wallTime - clock.traceTime;
        }
        break;
    }
}

void TakeKernelFormatsOfInputs(FormatRun& run)
{
    // A run of its own with sinks that drop everything, so that nothing is reported or
    // counted twice.
    OutputSink out;
    OutputSink err;
    InitOutputSink(out, -1, nullptr, "standard output");
    InitOutputSink(err, -1, nullptr, "standard error");
    FormatRun walk;
    walk.options = run.options;
    walk.out = &out;
    walk.err = &err;
    walk.badInput = false;
    walk.jsonEventWritten = false;
    walk.timeText = TimeTextCache{false, 0, {}, 0};
    walk.totals = RunTotals{};
    InitKernelFormats(walk.kernelFormats);
    InitKernelPages(walk.kernelPages);
    walk.formatInputs = nullptr;
    walk.formatInputsOpened = nullptr;
    walk.formatsWalked = true;
    const std::vector<InputFile>& inputs = *run.formatInputs;
    for (uint32_t i = 0; i < inputs.size(); i++) {
        walk.stopped = false;
        InputFile again;
        again.fd = -1;
        if (!(*run.formatInputsOpened)[i] || !ReopenInput(inputs[i], again, walk)) {
            continue;
        }
        FileCursor cursor;
        bool more = StartCursor(cursor, again, i, walk);
        while (more) {
            const StreamItem& item = cursor.head;
            if (item.kind == ITEM_EVENT) {
                TakeDescription(run, item.event);
            }
            more = AdvanceCursor(cursor, walk);
        }
        CloseInputFile(again, walk);
    }
}

} // namespace

void SetKernelFormatInputs(FormatRun& run, std::vector<InputFile>& inputs,
                           const std::vector<bool>& opened)
{
    run.formatInputs = &inputs;
    run.formatInputsOpened = &opened;
    run.formatsWalked = false;
}

void WalkInputsForKernelDescriptions(FormatRun& run)
{
    if (run.formatsWalked || run.formatInputs == nullptr) {
        return;
    }
    run.formatsWalked = true;
    TakeKernelFormatsOfInputs(run);
}

const KernelFormat* FindKernelFormatOfData(FormatRun& run, const uint8_t* data, size_t size,
                                           uint64_t* id)
{
    int32_t index = KernelFormatIndexOfData(run.kernelFormats, data, size, id);
    if (index == FORMAT_NOT_SEEN && !run.formatsWalked) {
        WalkInputsForKernelDescriptions(run);
        index = KernelFormatIndexOfData(run.kernelFormats, data, size, id);
    }
    return index >= 0 ? &run.kernelFormats.formats[static_cast<size_t>(index)] : nullptr;
}

bool PrintKernelFields(FormatRun& run, const KernelEvent& kernel, const char** text,
                       size_t* length)
{
    if (PrintRawKernelFields(run.kernelFormats, kernel, text, length)) {
        return true;
    }
    if (run.formatsWalked || run.formatInputs == nullptr) {
        return false;
    }
    WalkInputsForKernelDescriptions(run);
    return PrintRawKernelFields(run.kernelFormats, kernel, text, length);
}
