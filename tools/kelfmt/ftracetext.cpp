#include "tools/kelfmt/ftracetext.h"

#include "tools/kelfmt/escape.h"
#include "tools/kelfmt/formatrun.h"
#include "tools/kelfmt/kernelformat.h"
#include "tools/kelfmt/kernelpayload.h"
#include "tools/kelfmt/outputsink.h"
#include "tools/kelfmt/textoutput.h"
#include "tracefile/record.h"

extern "C" {
#include <traceevent/event-parse.h>
}

#include <cstring>

namespace {

// The bits of common_flags, as the kernel sets them (libtraceevent names some of them
// otherwise, from before the lazy rescheduling took a bit).
constexpr uint8_t FTRACE_FLAG_IRQS_OFF = 0x01;
constexpr uint8_t FTRACE_FLAG_NEED_RESCHED_LAZY = 0x02;
constexpr uint8_t FTRACE_FLAG_NEED_RESCHED = 0x04;
constexpr uint8_t FTRACE_FLAG_HARDIRQ = 0x08;
constexpr uint8_t FTRACE_FLAG_SOFTIRQ = 0x10;
constexpr uint8_t FTRACE_FLAG_PREEMPT_RESCHED = 0x20;
constexpr uint8_t FTRACE_FLAG_NMI = 0x40;
constexpr uint8_t FTRACE_FLAG_BH_OFF = 0x80;

constexpr size_t TASK_COLUMN = 16;
constexpr size_t PID_COLUMN = 7;

const char HEADER_LEGEND[] = "#\n"
                             "#                                _-----=> irqs-off/BH-disabled\n"
                             "#                               / _----=> need-resched\n"
                             "#                              | / _---=> hardirq/softirq\n"
                             "#                              || / _--=> preempt-depth\n"
                             "#                              ||| / _-=> migrate-disable\n"
                             "#                              |||| /     delay\n"
                             "#           TASK-PID     CPU#  |||||  TIMESTAMP  FUNCTION\n"
                             "#              | |         |   |||||     |         |\n";

// Trace clocks that count something other than nanoseconds: the kernel prints their raw
// value.
bool IsCountingClock(const char* name)
{
    static const char* const counting[] = {"counter", "uptime", "x86-tsc", "ppc-tb"};
    for (const char* each : counting) {
        if (strcmp(name, each) == 0) {
            return true;
        }
    }
    return false;
}

// A one-byte common field of the event: where its format has it within the data, else where
// every kernel lays it out; 0 when the data does not reach it.
uint8_t CommonByte(const KernelFormat* format, const char* name, int usualOffset,
                   const uint8_t* data, uint32_t size)
{
    int offset = usualOffset;
    if (format != nullptr) {
        const struct tep_format_field* field = tep_find_common_field(format->event, name);
        offset = field != nullptr && field->size == 1 && field->offset >= 0 ? field->offset : -1;
    }
    return offset >= 0 && static_cast<uint32_t>(offset) < size ? data[offset] : 0;
}

char HexDigit(uint8_t value)
{
    return static_cast<char>(value < 10 ? '0' + value : 'a' + value - 10);
}

void PutLossLine(OutputSink& out, uint16_t cpu, const FtraceLoss& loss)
{
    PutText(out, "CPU:");
    PutDecimal(out, cpu);
    if (loss.counted) {
        PutText(out, " [LOST ");
        PutDecimal(out, loss.count);
        PutText(out, " EVENTS]\n");
    } else {
        PutText(out, " [LOST EVENTS]\n");
    }
}

// Right-aligned in `width` columns, as "%*s" and "%*d" pad.
void PutPadding(OutputSink& out, size_t length, size_t width)
{
    for (size_t pad = length; pad < width; pad++) {
        PutChar(out, ' ');
    }
}

size_t DecimalLength(uint64_t value)
{
    size_t length = 1;
    for (; value >= 10; value /= 10) {
        length++;
    }
    return length;
}

// The flags column (five characters, not ended) as the kernel prints it.
void FtraceFlagsColumn(uint8_t flags, uint8_t preemptCount, char column[5])
{
    bool bhOff = (flags & FTRACE_FLAG_BH_OFF) != 0;
    bool irqsOff = (flags & FTRACE_FLAG_IRQS_OFF) != 0;
    column[0] = irqsOff && bhOff ? 'D' : irqsOff ? 'd' : bhOff ? 'b' : '.';
    switch (flags & (FTRACE_FLAG_NEED_RESCHED | FTRACE_FLAG_NEED_RESCHED_LAZY |
                     FTRACE_FLAG_PREEMPT_RESCHED)) {
    case FTRACE_FLAG_NEED_RESCHED | FTRACE_FLAG_NEED_RESCHED_LAZY | FTRACE_FLAG_PREEMPT_RESCHED:
        column[1] = 'B';
        break;
    case FTRACE_FLAG_NEED_RESCHED | FTRACE_FLAG_PREEMPT_RESCHED:
        column[1] = 'N';
        break;
    case FTRACE_FLAG_NEED_RESCHED_LAZY | FTRACE_FLAG_PREEMPT_RESCHED:
        column[1] = 'L';
        break;
    case FTRACE_FLAG_NEED_RESCHED | FTRACE_FLAG_NEED_RESCHED_LAZY:
        column[1] = 'b';
        break;
    case FTRACE_FLAG_NEED_RESCHED:
        column[1] = 'n';
        break;
    case FTRACE_FLAG_PREEMPT_RESCHED:
        column[1] = 'p';
        break;
    case FTRACE_FLAG_NEED_RESCHED_LAZY:
        column[1] = 'l';
        break;
    default:
        column[1] = '.';
        break;
    }
    bool nmi = (flags & FTRACE_FLAG_NMI) != 0;
    bool hardirq = (flags & FTRACE_FLAG_HARDIRQ) != 0;
    bool softirq = (flags & FTRACE_FLAG_SOFTIRQ) != 0;
    column[2] = nmi && hardirq        ? 'Z'
                : nmi                 ? 'z'
                : hardirq && softirq  ? 'H'
                : hardirq             ? 'h'
                : softirq             ? 's'
                                      : '.';
    // The low nibble is the preemption depth, the high one how deep migration is disabled.
    uint8_t depth = preemptCount & 0x0F;
    uint8_t migrate = preemptCount >> 4;
    column[3] = depth != 0 ? HexDigit(depth) : '.';
    column[4] = migrate != 0 ? HexDigit(migrate) : '.';
}

} // namespace

void PutFtraceHeader(FormatRun& run)
{
    const FtraceText& ftrace = *run.ftrace;
    OutputSink& out = *run.out;
    PutText(out, "# tracer: nop\n#\n# entries-in-buffer/entries-written: ");
    PutDecimal(out, ftrace.entries);
    PutChar(out, '/');
    PutDecimal(out, ftrace.entries + ftrace.missed);
    PutText(out, "   #P:");
    PutDecimal(out, ftrace.cpus);
    PutChar(out, '\n');
    PutText(out, HEADER_LEGEND);
}

void PutFtraceEvent(FormatRun& run, const KernelEvent& kernel, const KernelFormat* format,
                    uint64_t traceTime, const uint8_t* data, uint32_t size)
{
    FtraceText& ftrace = *run.ftrace;
    if (ftrace.counting) {
        ftrace.entries++;
        return;
    }
    ftrace.shown++;
    OutputSink& out = *run.out;
    if (kernel.cpu < ftrace.losses.size() && ftrace.losses[kernel.cpu].due) {
        PutLossLine(out, kernel.cpu, ftrace.losses[kernel.cpu]);
        ftrace.losses[kernel.cpu].due = false;
    }
    // "%16s-%-7d [%03d] ": the kernel prints the pid as a signed int.
    PutPadding(out, kernel.commLength, TASK_COLUMN);
    PutEscapedKernelText(out, kernel.comm, kernel.commLength);
    PutChar(out, '-');
    int32_t pid = static_cast<int32_t>(kernel.pid);
    PutSignedDecimal(out, pid);
    uint64_t magnitude = pid < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(pid))
                                 : static_cast<uint64_t>(pid);
    size_t pidLength = (pid < 0 ? 1 : 0) + DecimalLength(magnitude);
    for (size_t pad = pidLength; pad < PID_COLUMN; pad++) {
        PutChar(out, ' ');
    }
    PutText(out, " [");
    PutZeroPadded(out, kernel.cpu, 3);
    PutText(out, "] ");
    char column[5];
    FtraceFlagsColumn(CommonByte(format, "common_flags", 2, data, size),
                      CommonByte(format, "common_preempt_count", 3, data, size), column);
    PutBytes(out, column, sizeof column);
    PutChar(out, ' ');
    if (IsCountingClock(run.kernelPages.clockName)) {
        // " %12llu"
        PutPadding(out, DecimalLength(traceTime), 12);
        PutDecimal(out, traceTime);
    } else {
        // " %5lu.%06lu" of the time rounded to the nearest microsecond.
        uint64_t microseconds = traceTime / 1000 + (traceTime % 1000 >= 500 ? 1 : 0);
        uint64_t seconds = microseconds / 1000000;
        PutPadding(out, DecimalLength(seconds), 5);
        PutDecimal(out, seconds);
        PutChar(out, '.');
        PutZeroPadded(out, microseconds % 1000000, 6);
    }
    PutText(out, ": ");
    PutKernelEventBody(run, kernel);
    PutChar(out, '\n');
}

void NoteFtraceLoss(FormatRun& run, const PendingKernelPage& page)
{
    FtraceText& ftrace = *run.ftrace;
    const KernelPageFacts& facts = page.facts;
    if (ftrace.counting) {
        ftrace.missed += facts.missedCounted ? facts.missedCount : 0;
        return;
    }
    if (facts.cpu >= ftrace.losses.size()) {
        ftrace.losses.resize(static_cast<size_t>(facts.cpu) + 1, FtraceLoss{false, false, 0});
    }
    FtraceLoss& loss = ftrace.losses[facts.cpu];
    // Losses of two pages with no event between show as one, counted while both were.
    loss.counted = (loss.counted || !loss.due) && facts.missedCounted;
    loss.count = (loss.due ? loss.count : 0) + (facts.missedCounted ? facts.missedCount : 0);
    loss.due = true;
}

void EndFtraceText(FormatRun& run)
{
    FtraceText& ftrace = *run.ftrace;
    if (ftrace.counting) {
        size_t cpus = run.kernelPages.cpus.size();
        ftrace.cpus = cpus > ftrace.cpus ? static_cast<uint32_t>(cpus) : ftrace.cpus;
        // The kernel counts as written what its ring buffer overran too: its counters, where
        // keltrace wrote them, say that more fully than the pages, whose full ones carry the
        // mark without the count.
        uint64_t counted = 0;
        for (const auto& loss : run.kernelPages.counts.losses) {
            counted += loss.second.counted;
        }
        ftrace.missed = counted > ftrace.missed ? counted : ftrace.missed;
        return;
    }
    // The kernel shows a loss with the event behind it; one that no event followed is shown
    // at the end rather than not at all.
    for (size_t cpu = 0; cpu < ftrace.losses.size(); cpu++) {
        if (ftrace.losses[cpu].due) {
            PutLossLine(*run.out, static_cast<uint16_t>(cpu), ftrace.losses[cpu]);
            ftrace.losses[cpu].due = false;
        }
    }
}

void PutFtraceSummary(FormatRun& run)
{
    if (run.ftrace == nullptr) {
        return;
    }
    const RunTotals& totals = run.totals;
    const KernelPageCounts& counts = run.kernelPages.counts;
    OutputSink& err = *run.err;
    PutText(err, "ftrace text: ");
    PutDecimal(err, run.ftrace->shown);
    PutText(err, " kernel events of pages; left out: ");
    PutDecimal(err, totals.shownByKind[RECORD_KIND_USER]);
    PutText(err, " user, ");
    PutDecimal(err, totals.shownByKind[RECORD_KIND_GENERATED]);
    PutText(err, " generated, ");
    // Events of pages are counted as kernel events shown too.
    PutDecimal(err, totals.shownByKind[RECORD_KIND_KERNEL] - run.ftrace->shown);
    PutText(err, " kernel events not in pages, ");
    PutDecimal(err, totals.shownByKind[RECORD_KIND_LOSS]);
    PutText(err, " loss records, ");
    PutDecimal(err, counts.damagedPages + counts.unreadPages);
    PutText(err, " pages not read\n");
}
