// One run: every input opened and its header checked, the items of all inputs merged in time
// order, each loss accounted for, each event filtered and shown, then the summary.
#include "tools/kelfmt/kelfmt.h"

#include "tools/kelfmt/accounting.h"
#include "tools/kelfmt/cursor.h"
#include "tools/kelfmt/filter.h"
#include "tools/kelfmt/formatrun.h"
#include "tools/kelfmt/ftracetext.h"
#include "tools/kelfmt/inputfile.h"
#include "tools/kelfmt/jsonoutput.h"
#include "tools/kelfmt/kernelformatscan.h"
#include "tools/kelfmt/merge.h"
#include "tools/kelfmt/payload.h"
#include "tools/kelfmt/report.h"
#include "tools/kelfmt/summary.h"
#include "tools/kelfmt/textoutput.h"
#include "tools/kelfmt/tracedatrun.h"
#include "tracefile/record.h"

#include <cstring>
#include <ctime>

namespace {

void InitRun(FormatRun& run, const KelfmtOptions& options, OutputSink& out, OutputSink& err)
{
    run.options = &options;
    run.out = &out;
    run.err = &err;
    run.badInput = false;
    run.stopped = false;
    run.jsonEventWritten = false;
    run.timeText = TimeTextCache{false, 0, {}, 0};
    run.totals = RunTotals{};
    InitKernelFormats(run.kernelFormats);
    InitKernelPages(run.kernelPages);
    run.formatInputs = nullptr;
    run.formatInputsOpened = nullptr;
    run.formatsWalked = false;
}

void CountNotice(RunTotals& totals, const LossNotice& notice)
{
    switch (notice.kind) {
    case NOTICE_OVERWRITTEN:
        totals.lostOverwritten += notice.count;
        break;
    case NOTICE_BLOCK_LOST:
        totals.lostInBlocks += notice.count;
        break;
    case NOTICE_GAP:
        totals.lostInGaps += notice.count;
        break;
    case NOTICE_RESTART:
        totals.restarts++;
        break;
    }
}

// Records of kernel pages and what describes them; false for the other kinds.
bool TakeKernelPageRecords(FormatRun& run, const EventRecord& event, const char* fileName)
{
    switch (event.kind) {
    case RECORD_KIND_KERNEL_PAGE:
        TakeKernelPageRecord(run, event, fileName);
        return true;
    case RECORD_KIND_KERNEL_PAGE_FORMAT:
        TakeKernelPageFormatRecord(run, event);
        return true;
    case RECORD_KIND_KERNEL_CLOCK:
        TakeKernelClockRecord(run, event);
        return true;
    case RECORD_KIND_KERNEL_NAMES:
        TakeKernelNamesRecord(run, event);
        return true;
    case RECORD_KIND_KERNEL_READ_MARK:
        TakeKernelReadMark(run, event);
        return true;
    }
    return false;
}

void ShowEvent(FormatRun& run, const EventRecord& event, const char* fileName)
{
    RunTotals& totals = run.totals;
    // Format descriptions are taken as they come; they are not events themselves.
    if (event.kind == RECORD_KIND_KERNEL_FORMAT) {
        totals.kernelFormats++;
        TakeKernelFormat(run.kernelFormats, event);
        return;
    }
    if (TakeKernelPageRecords(run, event, fileName)) {
        return;
    }
    if (event.kind < RECORD_KIND_USER || event.kind > RECORD_KIND_LOSS) {
        totals.unknownKinds++;
        return;
    }
    totals.eventsRead++;
    PayloadVerdict verdict = JudgePayload(event);
    if (!verdict.sound) {
        totals.damagedPayloads++;
        run.badInput = true;
    } else if (event.kind == RECORD_KIND_LOSS) {
        totals.lostBySources += verdict.value;
        CountKernelCounterLoss(run, event, verdict.value);
    }
    if (!IsEventSelected(*run.options, event)) {
        return;
    }
    totals.eventsShown++;
    totals.shownByKind[event.kind]++;
    if (run.options->stats && event.kind == RECORD_KIND_USER) {
        totals.userCodes[static_cast<uint32_t>(event.major) << 16 | event.minor]++;
    }
    if (!totals.anyShown || event.timestamp < totals.firstShown) {
        totals.firstShown = event.timestamp;
    }
    if (!totals.anyShown || event.timestamp > totals.lastShown) {
        totals.lastShown = event.timestamp;
    }
    totals.anyShown = true;
    if (run.ftrace != nullptr) {
        return; // no place in the kernel's layout: counted in the summary
    }
    if (run.options->json) {
        PutEventJson(run, event, verdict);
    } else {
        PutEventLine(run, event, verdict);
    }
}

// Accounts for the cursor's head item and shows it with the losses it reveals.
void ShowItem(FormatRun& run, SequenceState& sequence, const FileCursor& cursor)
{
    const StreamItem& item = cursor.head;
    LossNotice notices[MAX_NOTICES_PER_ITEM];
    int count;
    uint64_t where;
    if (item.kind == ITEM_CHUNK_START) {
        count = AccountChunkStart(sequence, *item.chunk, notices);
        where = item.chunk->fileOffset;
    } else {
        count = AccountRecord(sequence, item.event.sequence, notices);
        where = item.event.fileOffset;
    }
    for (int i = 0; i < count; i++) {
        CountNotice(run.totals, notices[i]);
        if (!IsTimeSelected(*run.options, item.time) || run.ftrace != nullptr) {
            continue;
        }
        if (run.options->json) {
            PutNoticeJson(run, notices[i], item.time, cursor.input->name.c_str(), where);
        } else {
            PutNoticeLine(run, notices[i], item.time, cursor.input->name.c_str(), where);
        }
    }
    if (item.kind == ITEM_EVENT) {
        ShowEvent(run, item.event, cursor.input->name.c_str());
    }
}

// A failed write to the output ends the run with one line.
bool OutputFailed(FormatRun& run)
{
    if (!run.out->failed) {
        return false;
    }
    if (!run.stopped) {
        PutText(*run.err, "kelfmt: ");
        PutText(*run.err, run.out->name);
        PutText(*run.err, ": cannot write: ");
        PutText(*run.err, strerror(run.out->error));
        PutChar(*run.err, '\n');
        FlushOutput(*run.err);
    }
    run.badInput = true;
    run.stopped = true;
    return true;
}

int FormatInputs(FormatRun& run, std::vector<InputFile>& inputs, std::vector<bool>& opened,
                 FtraceText* ftrace)
{
    tzset();
    run.ftrace = ftrace;
    if (ftrace != nullptr && !ftrace->counting) {
        PutFtraceHeader(run);
    }
    TraceDatRun traceDat;
    if (!run.options->traceDatPath.empty()) {
        BeginTraceDatOutput(run, traceDat); // a failure stops the run before it reads
    }
    if (run.options->json) {
        BeginJsonOutput(run);
    }
    // Kernel events kept raw are printed by formats that may come anywhere in the inputs.
    SetKernelFormatInputs(run, inputs, opened);
    // Sized once: each cursor's head points into the cursor itself.
    std::vector<FileCursor> cursors(inputs.size());
    for (uint32_t i = 0; i < inputs.size() && !run.stopped; i++) {
        cursors[i].done = true;
        if (opened[i]) {
            StartCursor(cursors[i], inputs[i], i, run);
        }
    }
    MergeState merge;
    StartMerge(merge, cursors);
    SequenceState sequence{false, 0, 0};
    while (!run.stopped && !OutputFailed(run)) {
        FileCursor* cursor = NextMergedCursor(merge);
        if (cursor == nullptr) {
            break;
        }
        ShowItem(run, sequence, *cursor);
        AdvanceMerge(merge, run);
    }
    // The kernel events still held go out before the inputs their pages came from close.
    if (!run.stopped) {
        LetOutKernelEvents(run, UINT64_MAX, 0);
        OutputFailed(run);
    }
    if (run.traceDat != nullptr) {
        EndTraceDatOutput(run);
    }
    if (run.ftrace != nullptr && !run.stopped) {
        EndFtraceText(run);
    }
    run.totals.begun = sequence.known;
    run.totals.beginsAt = sequence.beginsAt;
    for (InputFile& input : inputs) {
        CloseInputFile(input, run);
    }
    if (run.options->json) {
        EndJsonOutput(run);
    }
    FlushOutput(*run.out);
    if (!OutputFailed(run) && !run.stopped) {
        PutSummary(run);
    }
    FreeKernelPages(run.kernelPages);
    FreeKernelFormats(run.kernelFormats);
    // Failure lines and the summary that could not be written leave nothing to say it with;
    // the status says it.
    return run.badInput || run.err->failed ? KELFMT_BAD_INPUT : KELFMT_OK;
}

int RunFiles(const KelfmtOptions& options, OutputSink& out, OutputSink& err, FtraceText* ftrace)
{
    FormatRun run;
    InitRun(run, options, out, err);
    std::vector<InputFile> inputs(options.files.size());
    std::vector<bool> opened(options.files.size(), false);
    run.totals.files = static_cast<uint32_t>(options.files.size());
    for (InputFile& input : inputs) {
        input.fd = -1;
    }
    // All inputs are read at once, merged by time; their windows share one budget.
    size_t windowLimit = InputWindowLimit(options.files.size());
    for (size_t i = 0; i < options.files.size() && !run.stopped; i++) {
        opened[i] = OpenInputFile(inputs[i], options.files[i], windowLimit, run);
        if (!opened[i]) {
            run.totals.badFiles++;
        }
    }
    if (run.stopped) {
        for (InputFile& input : inputs) {
            CloseInputFile(input, run);
        }
        return KELFMT_BAD_INPUT;
    }
    return FormatInputs(run, inputs, opened, ftrace);
}

int RunImages(const KelfmtOptions& options, const InputImage* images, size_t count,
              OutputSink& out, OutputSink& err, FtraceText* ftrace)
{
    FormatRun run;
    InitRun(run, options, out, err);
    std::vector<InputFile> inputs(count);
    std::vector<bool> opened(count, true);
    run.totals.files = static_cast<uint32_t>(count);
    for (size_t i = 0; i < count; i++) {
        OpenInputImage(inputs[i], images[i]);
    }
    return FormatInputs(run, inputs, opened, ftrace);
}

// --ftrace: a first run counts, into `ftrace`, what the header says of the events the second
// one shows; it prints nothing.
void CountFtraceRun(const KelfmtOptions& options, bool fromImages, const InputImage* images,
                    size_t count, FtraceText& ftrace)
{
    ftrace = FtraceText{true, 0, 0, 0, 0, {}};
    OutputSink dropped;
    InitOutputSink(dropped, -1, nullptr, "nowhere");
    if (fromImages) {
        RunImages(options, images, count, dropped, dropped, &ftrace);
    } else {
        RunFiles(options, dropped, dropped, &ftrace);
    }
    ftrace.counting = false;
}

} // namespace

int RunKelfmt(const KelfmtOptions& options, OutputSink& out, OutputSink& err)
{
    if (!options.ftrace) {
        return RunFiles(options, out, err, nullptr);
    }
    FtraceText ftrace;
    CountFtraceRun(options, false, nullptr, 0, ftrace);
    return RunFiles(options, out, err, &ftrace);
}

int RunKelfmtOnImages(const KelfmtOptions& options, const InputImage* images, size_t count,
                      OutputSink& out, OutputSink& err)
{
    if (!options.ftrace) {
        return RunImages(options, images, count, out, err, nullptr);
    }
    FtraceText ftrace;
    CountFtraceRun(options, true, images, count, ftrace);
    return RunImages(options, images, count, out, err, &ftrace);
}
