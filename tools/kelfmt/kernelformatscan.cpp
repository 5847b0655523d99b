#include "tools/kelfmt/kernelformatscan.h"

#include "tools/kelfmt/cursor.h"
#include "tracefacility/record.h"

void TakeKernelFormatsOfInputs(FormatRun& run, std::vector<InputFile>& inputs,
                               const std::vector<bool>& opened)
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
    for (uint32_t i = 0; i < inputs.size(); i++) {
        if (!opened[i]) {
            continue;
        }
        walk.stopped = false;
        FileCursor cursor;
        bool more = StartCursor(cursor, inputs[i], i, walk);
        while (more) {
            const StreamItem& item = cursor.head;
            if (item.kind == ITEM_EVENT && item.event.kind == RECORD_KIND_KERNEL_FORMAT) {
                TakeKernelFormat(run.kernelFormats, item.event);
            }
            more = AdvanceCursor(cursor, walk);
        }
    }
}
