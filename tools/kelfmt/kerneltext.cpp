// Kernel events in the default output, in the ftrace text layout
// "comm-pid [cpu] seconds.microseconds: event: fields", so that tools that read ftrace's text
// can read these lines too. Fields kept raw are printed by their event's format; a damaged
// payload, or raw fields whose format is missing or cannot print them safely, are shown in
// hexadecimal. Text from the event (its process name, event name and fields) comes from the
// kernel or from a crafted file: control bytes in it are escaped, so that no line can hold
// another or drive the terminal.
#include "tools/kelfmt/textoutput.h"

#include "tools/kelfmt/escape.h"
#include "tools/kelfmt/kernelfastprint.h"
#include "tools/kelfmt/kernelformats.h"
#include "tools/kelfmt/kernelformatscan.h"
#include "tools/kelfmt/kernelpayload.h"
#include "tools/kelfmt/outputsink.h"

#include <cstring>

constexpr uint32_t KERNEL_HEX_BYTES = 64;
constexpr size_t TASK_COLUMN = 16;

static void PutDamagedKernelEvent(FormatRun& run, const EventRecord& event)
{
    OutputSink& out = *run.out;
    PutLineStart(run, event, "kernel");
    PutText(out, " DAMAGED (");
    PutDecimal(out, event.payloadSize);
    PutText(out, " bytes)");
    if (event.payloadSize > 0) {
        PutChar(out, ' ');
    }
    uint32_t shown = event.payloadSize < KERNEL_HEX_BYTES ? event.payloadSize : KERNEL_HEX_BYTES;
    for (uint32_t i = 0; i < shown; i++) {
        PutHexByte(out, event.payload[i]);
    }
    if (shown < event.payloadSize) {
        PutText(out, "...");
    }
}

void PutKernelEventLine(FormatRun& run, const EventRecord& event)
{
    KernelEvent kernel;
    if (!DecodeKernelEvent(event, kernel)) {
        PutDamagedKernelEvent(run, event);
        return;
    }
    PutKernelEventText(run, kernel);
}

// Room made before a line's task, CPU and time columns are written: the longest of them
// written from the tables below (each copied whole, then the line moves on by its length).
constexpr size_t KERNEL_LINE_HEAD_ROOM = 256;
// ... and before its event name.
constexpr size_t KERNEL_LINE_NAME_ROOM = 4 * KERNEL_NAME_KEY_MAX + KERNEL_NAME_TEXT_MAX;
constexpr uint64_t NANOSECONDS_PER_SECOND = 1000000000;

// The task right-aligned in its column, as ftrace prints it, and its pid.
static void WriteTaskColumn(OutputSink& out, const KernelEvent& kernel)
{
    for (size_t pad = kernel.commLength; pad < TASK_COLUMN; pad++) {
        PutChar(out, ' ');
    }
    PutEscapedKernelText(out, kernel.comm, kernel.commLength);
    PutChar(out, '-');
    PutDecimal(out, kernel.pid);
}

static void PutTaskColumn(OutputSink& out, KernelLineCache& cache, const KernelEvent& kernel)
{
    if (kernel.commLength > KERNEL_TASK_COMM_MAX) {
        WriteTaskColumn(out, kernel);
        return;
    }
    if (cache.tasks.empty()) {
        cache.tasks.assign(KERNEL_TASK_TEXTS, KernelTaskText{});
    }
    KernelTaskText& entry = cache.tasks[kernel.pid % KERNEL_TASK_TEXTS];
    if (entry.textLength != 0 && entry.pid == kernel.pid &&
        entry.commLength == kernel.commLength &&
        memcmp(entry.comm, kernel.comm, kernel.commLength) == 0) {
        memcpy(out.buffer.data() + out.used, entry.text, sizeof entry.text);
        out.used += entry.textLength;
        return;
    }
    size_t start = out.used;
    WriteTaskColumn(out, kernel);
    size_t length = out.used - start;
    if (length > sizeof entry.text) {
        entry.textLength = 0;
        return;
    }
    entry.pid = kernel.pid;
    entry.commLength = static_cast<uint8_t>(kernel.commLength);
    memcpy(entry.comm, kernel.comm, kernel.commLength);
    memcpy(entry.text, out.buffer.data() + start, length);
    entry.textLength = static_cast<uint8_t>(length);
}

static void WriteCpuColumn(OutputSink& out, uint16_t cpu)
{
    PutText(out, " [");
    PutZeroPadded(out, cpu, 3);
    PutText(out, "] ");
}

static void PutCpuColumn(OutputSink& out, KernelLineCache& cache, uint16_t cpu)
{
    if (cpu >= KERNEL_CPU_TEXTS) {
        WriteCpuColumn(out, cpu);
        return;
    }
    if (cache.cpus.empty()) {
        cache.cpus.assign(KERNEL_CPU_TEXTS, KernelCpuText{});
    }
    KernelCpuText& entry = cache.cpus[cpu];
    if (entry.length == 0) {
        size_t start = out.used;
        WriteCpuColumn(out, cpu);
        memcpy(entry.text, out.buffer.data() + start, out.used - start);
        entry.length = static_cast<uint8_t>(out.used - start);
        return;
    }
    memcpy(out.buffer.data() + out.used, entry.text, sizeof entry.text);
    out.used += entry.length;
}

// "seconds.microseconds: ", the seconds as written for the latest second.
static void PutTimeColumn(OutputSink& out, KernelLineCache& cache, uint64_t time)
{
    if (!cache.secondKnown || time < cache.secondStart ||
        time - cache.secondStart >= NANOSECONDS_PER_SECOND) {
        uint64_t seconds = time / NANOSECONDS_PER_SECOND;
        size_t start = out.used;
        PutDecimal(out, seconds);
        PutChar(out, '.');
        cache.secondLength = static_cast<uint8_t>(out.used - start);
        memcpy(cache.secondText, out.buffer.data() + start, cache.secondLength);
        cache.secondStart = seconds * NANOSECONDS_PER_SECOND;
        cache.secondKnown = true;
        out.used = start;
    }
    char* to = out.buffer.data() + out.used;
    memcpy(to, cache.secondText, sizeof cache.secondText);
    to += cache.secondLength;
    auto micro = static_cast<uint32_t>((time - cache.secondStart) / 1000);
    for (int at = 4; at >= 0; at -= 2) {
        uint32_t pair = micro % 100;
        micro /= 100;
        memcpy(to + at, DECIMAL_PAIRS + pair * 2, 2);
    }
    memcpy(to + 6, ": ", 2);
    out.used = static_cast<size_t>(to + 8 - out.buffer.data());
}

void PutKernelEventText(FormatRun& run, const KernelEvent& kernel)
{
    OutputSink& out = *run.out;
    KernelLineCache& cache = run.lineCache;
    MakeRoom(out, KERNEL_LINE_HEAD_ROOM);
    PutTaskColumn(out, cache, kernel);
    // A name too long for the table may have taken the room.
    MakeRoom(out, KERNEL_LINE_HEAD_ROOM);
    PutCpuColumn(out, cache, kernel.cpu);
    PutTimeColumn(out, cache, kernel.time);
    PutKernelEventBody(run, kernel);
}

// ftrace names the event without its system.
static void WriteEventName(OutputSink& out, const KernelEvent& kernel)
{
    const uint8_t* colon =
        static_cast<const uint8_t*>(memrchr(kernel.name, ':', kernel.nameLength));
    size_t eventStart = colon != nullptr ? static_cast<size_t>(colon - kernel.name) + 1 : 0;
    PutEscapedKernelText(out, kernel.name + eventStart, kernel.nameLength - eventStart);
    PutText(out, ": ");
}

static void PutEventName(OutputSink& out, KernelLineCache& cache, const KernelEvent& kernel)
{
    size_t keyLength = kernel.nameLength;
    if (keyLength == 0 || keyLength > KERNEL_NAME_KEY_MAX) {
        WriteEventName(out, kernel);
        return;
    }
    MakeRoom(out, KERNEL_LINE_NAME_ROOM);
    KernelNameText& entry = cache.names[(keyLength ^ kernel.name[keyLength - 1]) %
                                        KERNEL_NAME_TEXTS];
    if (entry.textLength != 0 && entry.keyLength == keyLength &&
        memcmp(entry.key, kernel.name, keyLength) == 0) {
        memcpy(out.buffer.data() + out.used, entry.text, sizeof entry.text);
        out.used += entry.textLength;
        return;
    }
    size_t start = out.used;
    WriteEventName(out, kernel);
    size_t length = out.used - start;
    if (length > sizeof entry.text) {
        entry.textLength = 0;
        return;
    }
    entry.keyLength = static_cast<uint8_t>(keyLength);
    memcpy(entry.key, kernel.name, keyLength);
    memcpy(entry.text, out.buffer.data() + start, length);
    entry.textLength = static_cast<uint8_t>(length);
}

void PutKernelEventBody(FormatRun& run, const KernelEvent& kernel)
{
    OutputSink& out = *run.out;
    PutEventName(out, run.lineCache, kernel);
    if ((kernel.flags & KERNEL_FLAG_RAW_FIELDS) == 0) {
        PutEscapedKernelText(out, kernel.fields, kernel.fieldsLength);
    } else {
        const char* text;
        size_t length;
        // kelfmt's own printer writes plain fields straight to the output.
        MakeRoom(out, FAST_PRINT_PLAIN_ROOM);
        if (PrintPlainRawKernelFields(run.kernelFormats, kernel, out.buffer.data() + out.used,
                                      &length)) {
            out.used += length;
        } else if (PrintKernelFields(run, kernel, &text, &length)) {
            PutEscapedFieldsText(out, run.kernelFormats.fastText, text, length);
        } else {
            // Without a format that can print it, the event's data is shown as it is.
            PutText(out, "[format not in the input] ");
            size_t shown = kernel.fieldsLength < KERNEL_HEX_BYTES ? kernel.fieldsLength
                                                                   : KERNEL_HEX_BYTES;
            for (size_t i = 0; i < shown; i++) {
                PutHexByte(out, kernel.fields[i]);
            }
            if (shown < kernel.fieldsLength) {
                PutText(out, "...");
            }
        }
    }
    if ((kernel.flags & KERNEL_FLAG_FIELDS_CUT) != 0) {
        PutText(out, " [cut short]");
    }
}
