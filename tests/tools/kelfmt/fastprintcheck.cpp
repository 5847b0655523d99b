/*
 * Turns format texts and raw event bytes into printed fields along separate routes, so that tests
 * can compare them. Format texts go in first, packed as format records. An event is then printed
 * by kelfmt as the formats stand, by kelfmt with the fast printer switched off, or by
 * libtraceevent through the tep handle of the format found for the data.
 */
#include "tests/tools/kelfmt/fastprintcheck.h"

#include "tools/kelfmt/kernelfastprint.h"
#include "tracefile/record.h"

extern "C" {
#include <traceevent/event-parse.h>
}

#include <cstdlib>
#include <cstring>

void TakeFormatTexts(KernelFormats& formats, const FormatTexts& taken, uint8_t longSize,
                     bool bigEndian)
{
    for (const std::string& text : taken.texts) {
        std::string payload;
        // The payload is the long size, a flag byte, the length of the system name in two bytes,
        // low byte first, then name and text: "sched" gives 5, 0.
        payload += static_cast<char>(longSize);
        payload += static_cast<char>(bigEndian ? KERNEL_FORMAT_FLAG_BIG_ENDIAN : 0);
        payload += static_cast<char>(taken.system.size() & 0xFF);
        payload += static_cast<char>(taken.system.size() >> 8);
        payload += taken.system + text;
        // The 5 added below skips the newline and "ID: ", so "\nID: 361" gives 361; a text without
        // that line gets id 0.
        size_t at = text.find("\nID: ");
        EventRecord record{};
        record.kind = RECORD_KIND_KERNEL_FORMAT;
        record.major = at == std::string::npos
                           ? 0
                           : static_cast<uint16_t>(strtoul(text.c_str() + at + 5, nullptr, 10));
        record.payload = reinterpret_cast<const uint8_t*>(payload.data());
        record.payloadSize = static_cast<uint32_t>(payload.size());
        TakeKernelFormat(formats, record);
    }
}

PrintedFields PrintChecked(KernelFormats& formats, const std::string& data)
{
    KernelEvent kernel{};
    kernel.flags = KERNEL_FLAG_RAW_FIELDS;
    kernel.fields = reinterpret_cast<const uint8_t*>(data.data());
    kernel.fieldsLength = data.size();
    const char* text = nullptr;
    size_t length = 0;
    if (!PrintRawKernelFields(formats, kernel, &text, &length)) {
        return PrintedFields{false, ""};
    }
    return PrintedFields{true, std::string(text, length)};
}

PrintedFields PrintCheckedWithoutFastPrinter(KernelFormats& formats, const std::string& data)
{
    // The kinds are put back by index, so the caller's formats leave here with the fast printers
    // they came with.
    std::vector<uint8_t> kinds;
    for (KernelFormat& format : formats.formats) {
        kinds.push_back(format.fastPrint);
        format.fastPrint = FAST_PRINT_NONE;
    }
    PrintedFields printed = PrintChecked(formats, data);
    for (size_t i = 0; i < kinds.size(); i++) {
        formats.formats[i].fastPrint = kinds[i];
    }
    return printed;
}

std::string PrintByLibrary(const KernelFormat& format, const std::string& data)
{
    std::vector<uint8_t> copy(data.begin(), data.end());
    // Zeros follow the data, so a read past a short event still lands in this buffer; record.size
    // keeps the true length.
    copy.resize(data.size() + TRACE_RECORD_MAX_SIZE, 0);
    struct tep_record record;
    memset(&record, 0, sizeof record);
    record.data = copy.data();
    record.size = static_cast<int>(data.size());
    struct trace_seq text;
    trace_seq_init(&text);
    tep_print_event(format.tep, &text, &record, "%s", TEP_PRINT_INFO);
    std::string printed(text.buffer, text.len);
    trace_seq_destroy(&text);
    return printed;
}

const KernelFormat* FormatOfData(const KernelFormats& formats, const std::string& data)
{
    uint64_t id = 0;
    int32_t index = KernelFormatIndexOfData(
        formats, reinterpret_cast<const uint8_t*>(data.data()), data.size(), &id);
    // The pointer leads into formats.formats and holds only while that container is not changed.
    return index >= 0 ? &formats.formats[static_cast<size_t>(index)] : nullptr;
}
