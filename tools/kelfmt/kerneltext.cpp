// Kernel events in the default output, in the ftrace text layout
// "comm-pid [cpu] seconds.microseconds: event: fields", so that tools that read ftrace's text
// can read these lines too. Fields kept raw are printed by their event's format; a damaged
// payload, or raw fields whose format is missing or cannot print them safely, are shown in
// hexadecimal. Text from the event (its process name, event name and fields) comes from the
// kernel or from a crafted file: control bytes in it are escaped, so that no line can hold
// another or drive the terminal.
#include "tools/kelfmt/textoutput.h"

#include "tools/kelfmt/escape.h"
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

void PutKernelEventText(FormatRun& run, const KernelEvent& kernel)
{
    OutputSink& out = *run.out;
    // The task right-aligned in its column, as ftrace prints it.
    for (size_t pad = kernel.commLength; pad < TASK_COLUMN; pad++) {
        PutChar(out, ' ');
    }
    PutEscapedKernelText(out, kernel.comm, kernel.commLength);
    PutChar(out, '-');
    PutDecimal(out, kernel.pid);
    PutText(out, " [");
    PutZeroPadded(out, kernel.cpu, 3);
    PutText(out, "] ");
    PutDecimal(out, kernel.time / 1000000000);
    PutChar(out, '.');
    PutZeroPadded(out, (kernel.time % 1000000000) / 1000, 6);
    PutText(out, ": ");
    PutKernelEventBody(run, kernel);
}

void PutKernelEventBody(FormatRun& run, const KernelEvent& kernel)
{
    OutputSink& out = *run.out;
    // ftrace names the event without its system.
    const uint8_t* colon =
        static_cast<const uint8_t*>(memrchr(kernel.name, ':', kernel.nameLength));
    size_t eventStart = colon != nullptr ? static_cast<size_t>(colon - kernel.name) + 1 : 0;
    PutEscapedKernelText(out, kernel.name + eventStart, kernel.nameLength - eventStart);
    PutText(out, ": ");
    if ((kernel.flags & KERNEL_FLAG_RAW_FIELDS) == 0) {
        PutEscapedKernelText(out, kernel.fields, kernel.fieldsLength);
    } else {
        const char* text;
        size_t length;
        if (PrintKernelFields(run, kernel, &text, &length)) {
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
