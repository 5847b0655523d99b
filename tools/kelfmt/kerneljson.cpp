// Kernel events in the JSON output: the event's own time, process, CPU, name and fields as
// arguments, control characters escaped; a damaged payload, or raw fields whose format is
// missing or cannot print them safely (fields null, data), go out in hexadecimal.
#include "tools/kelfmt/jsonoutput.h"

#include "tools/kelfmt/escape.h"
#include "tools/kelfmt/kernelformatscan.h"
#include "tools/kelfmt/kernelpayload.h"
#include "tools/kelfmt/outputsink.h"

void PutKernelEventJsonArgs(FormatRun& run, const EventRecord& event)
{
    OutputSink& out = *run.out;
    KernelEvent kernel;
    if (!DecodeKernelEvent(event, kernel)) {
        PutJsonKey(out, "damaged", false);
        PutText(out, "true");
        PutJsonKey(out, "payload", false);
        PutChar(out, '"');
        for (uint32_t i = 0; i < event.payloadSize; i++) {
            PutHexByte(out, event.payload[i]);
        }
        PutChar(out, '"');
        return;
    }
    PutKernelEventJsonFields(run, kernel);
}

void PutKernelEventJsonFields(FormatRun& run, const KernelEvent& kernel)
{
    OutputSink& out = *run.out;
    PutJsonKey(out, "event", false);
    PutJsonString(out, kernel.name, kernel.nameLength);
    PutJsonKey(out, "comm", false);
    PutJsonString(out, kernel.comm, kernel.commLength);
    PutJsonKey(out, "eventPid", false);
    PutDecimal(out, kernel.pid);
    PutJsonKey(out, "eventCpu", false);
    PutDecimal(out, kernel.cpu);
    PutJsonKey(out, "eventTime", false);
    PutDecimal(out, kernel.time);
    PutJsonKey(out, "fields", false);
    if ((kernel.flags & KERNEL_FLAG_RAW_FIELDS) == 0) {
        PutJsonString(out, kernel.fields, kernel.fieldsLength);
        return;
    }
    const char* text;
    size_t length;
    if (PrintKernelFields(run, kernel, &text, &length)) {
        PutJsonString(out, reinterpret_cast<const uint8_t*>(text), length);
        return;
    }
    // Without a format that can print it, the event's data goes out as it is.
    PutText(out, "null");
    PutJsonKey(out, "data", false);
    PutChar(out, '"');
    for (size_t i = 0; i < kernel.fieldsLength; i++) {
        PutHexByte(out, kernel.fields[i]);
    }
    PutChar(out, '"');
}
