/*
 * Keeps the table of parsed kernel event formats and prints raw kernel events through it. A format
 * record has to pass the payload checks, the parse, the vetting and a comparison with the formats
 * taken before it; failing any of these leaves its id marked refused. Printing runs the other way:
 * the event's bytes give an id, the id an index, and the index a format, used by the fast printer
 * if it can and by libtraceevent otherwise. InitKernelFormats must run first, and
 * FreeKernelFormats releases the handles of the taken formats and the shared text buffer.
 */
#include "tools/kelfmt/kernelformats.h"

#include "tracefile/record.h"

extern "C" {
#include <traceevent/event-parse.h>
}

#include <cstring>
#include <string>

namespace {

// The event belongs to the handle and goes with it in tep_free, so its pointer is only cleared.
// With both null, a second call frees nothing.
void FreeKernelFormat(KernelFormat& format)
{
    if (format.tep != nullptr) {
        tep_free(format.tep);
    }
    format.tep = nullptr;
    format.event = nullptr;
}

// The common_type field that tells events apart; every format taken keeps it in one place, so
// that an event's id can be read before its format is known.
bool TakeTypeField(KernelFormats& formats, const KernelFormat& format)
{
    const struct tep_format_field* type = tep_find_common_field(format.event, "common_type");
    if (type == nullptr || (type->size != 1 && type->size != 2 && type->size != 4 &&
                            type->size != 8)) {
        return false;
    }
    // The first format sets the place that later ones must match. The caller makes this test last,
    // after the id and the vetting, so a refused format cannot set it.
    if (formats.formats.empty()) {
        formats.typeOffset = type->offset;
        formats.typeSize = type->size;
        return true;
    }
    return type->offset == formats.typeOffset && type->size == formats.typeSize;
}

// Reads the format from the record's payload and parses it: false when any part of it is
// damaged, crafted or not understood.
bool ParseFormatRecord(KernelFormats& formats, const EventRecord& event, KernelFormat& format)
{
    KernelFormatPayload fixed{0, 0, 0};
    // A payload too short for the fixed part leaves the zeros in place, and the zero system length
    // then refuses it below.
    if (event.payloadSize >= KERNEL_FORMAT_FIXED_SIZE) {
        memcpy(&fixed, event.payload, sizeof fixed);
    }
    uint16_t systemLength = fixed.systemLength;
    uint8_t longSize = fixed.longSize;
    if (event.payloadSize < KERNEL_FORMAT_FIXED_SIZE + systemLength || systemLength == 0 ||
        (longSize != 4 && longSize != 8)) {
        return false;
    }
    bool bigEndian = (fixed.flags & KERNEL_FORMAT_FLAG_BIG_ENDIAN) != 0;
    // The events of all formats are read in one long size and byte order.
    if (!formats.formats.empty() &&
        (longSize != formats.longSize || bigEndian != formats.bigEndian)) {
        return false;
    }
    const uint8_t* system = event.payload + KERNEL_FORMAT_FIXED_SIZE;
    const uint8_t* text = system + systemLength;
    // Cannot wrap, because the size was checked against both lengths above. A payload of the fixed
    // size plus 10 with a system name of 4 leaves 6 bytes of text; one that leaves 0 is refused
    // next, as empty text does not count as printable.
    size_t textLength = event.payloadSize - KERNEL_FORMAT_FIXED_SIZE - systemLength;
    if (!IsFormatTextPrintable(system, systemLength) ||
        !IsFormatTextPrintable(text, textLength)) {
        return false;
    }
    return ParseFormatText(longSize, bigEndian,
                           std::string(reinterpret_cast<const char*>(system), systemLength),
                           reinterpret_cast<const char*>(text), textLength, format);
}

// The event's "system:name", and where its common_pid lies.
void TakeNameAndPidField(KernelFormat& format)
{
    format.fullName = std::string(format.event->system != nullptr ? format.event->system : "") +
                      ":" + (format.event->name != nullptr ? format.event->name : "");
    const struct tep_format_field* pid = tep_find_common_field(format.event, "common_pid");
    bool usable = pid != nullptr && (pid->size == 1 || pid->size == 2 || pid->size == 4 ||
                                     pid->size == 8);
    // An offset of -1 with size 0 marks a format without a usable common_pid; the format is still
    // taken.
    format.pidOffset = usable ? pid->offset : -1;
    format.pidSize = usable ? pid->size : 0;
}

} // namespace

// Overwrites the pointers without freeing them, so a table that holds formats has to go through
// FreeKernelFormats instead.
void InitKernelFormats(KernelFormats& formats)
{
    formats.formats.clear();
    formats.formatById.clear();
    formats.longSize = 0;
    formats.bigEndian = false;
    formats.typeOffset = 0;
    formats.typeSize = 0;
    formats.text = nullptr;
    formats.scratch = KernelScratch{nullptr, 0, nullptr, nullptr};
    formats.badFormats = 0;
    formats.refusedNames.clear();
    for (FastNumberText& number : formats.numbers.entries) {
        number.length = 0;
    }
    formats.numbers.fields.clear();
}

void FreeKernelFormats(KernelFormats& formats)
{
    if (formats.text != nullptr) {
        trace_seq_destroy(formats.text);
        delete formats.text;
    }
    for (KernelFormat& format : formats.formats) {
        FreeKernelFormat(format);
    }
    FreeKernelScratch(formats.scratch);
    // Leaves no dangling pointers behind, and the table can take formats again.
    InitKernelFormats(formats);
}

void TakeKernelFormat(KernelFormats& formats, const EventRecord& event)
{
    // The id has 16 bits, so formatById grows to at most 65536 entries.
    uint16_t id = event.major;
    if (id < formats.formatById.size() && formats.formatById[id] != FORMAT_NOT_SEEN) {
        return;
    }
    if (id >= formats.formatById.size()) {
        formats.formatById.resize(static_cast<size_t>(id) + 1, FORMAT_NOT_SEEN);
    }
    // Marked refused before the parse, so that each early return below leaves it so. A later
    // record of the same id then stops at the first test, and is neither parsed in another child
    // process nor counted again.
    formats.formatById[id] = FORMAT_REFUSED;
    KernelFormat format{nullptr, nullptr, 0, false, false, 0, 0, {}, {}, -1, 0};
    if (!ParseFormatRecord(formats, event, format)) {
        formats.badFormats++;
        return;
    }
    // The description must name the id the record gives, or events would be printed by the
    // format of another.
    if (format.event->id != id || !VetKernelFormat(format) || !TakeTypeField(formats, format)) {
        // The name of a format not used still names its events.
        if (format.event->id == id && format.event->name != nullptr &&
            format.event->system != nullptr) {
            formats.refusedNames[id] =
                std::string(format.event->system) + ":" + format.event->name;
        }
        // The event's strings go with the handle, so the name had to be copied before this.
        FreeKernelFormat(format);
        formats.badFormats++;
        return;
    }
    // Has to come before the push_back below, since an empty list is what tells the first format,
    // whose long size and byte order bind all later ones.
    if (formats.formats.empty()) {
        formats.longSize = static_cast<uint8_t>(format.longSize);
        formats.bigEndian = format.bigEndian;
    }
    TakeNameAndPidField(format);
    format.fastPrint = RecognizeFastPrintFormat(format);
    // The size before the push is the new format's index: with two formats taken, the third gets
    // 2. The push can move the whole vector, so pointers to formats obtained earlier do not
    // outlive it.
    formats.formatById[id] = static_cast<int32_t>(formats.formats.size());
    formats.formats.push_back(std::move(format));
}

int32_t KernelFormatIndexOfOddData(const KernelFormats& formats, const uint8_t* data,
                                   size_t size, uint64_t* id)
{
    // Before any format is taken, common_type is where every kernel has it.
    int typeOffset = formats.formats.empty() ? 0 : formats.typeOffset;
    int typeSize = formats.formats.empty() ? 2 : formats.typeSize;
    // The id, read as the library reads it: bytes the data lacks count as zeros.
    uint8_t typeBytes[8] = {};
    for (int i = 0; i < typeSize; i++) {
        size_t at = static_cast<size_t>(typeOffset + i);
        typeBytes[i] = at < size ? data[at] : 0;
    }
    EventCheck typeCheck{nullptr, formats.bigEndian, typeBytes,
                         static_cast<uint32_t>(typeSize), true, 0};
    *id = ReadEventNumber(typeCheck, 0, typeSize);
    // The id can be up to 8 bytes wide here, so it is compared in full before it is used as an
    // index.
    if (*id >= formats.formatById.size()) {
        return FORMAT_NOT_SEEN;
    }
    return formats.formatById[*id];
}

namespace {

// The format of a kernel event's fields, and how many of its bytes are read (at most a
// record's); null when the input has no format for it.
const KernelFormat* FormatOfKernelEvent(KernelFormats& formats, const KernelEvent& kernel,
                                        uint32_t* size)
{
    if (formats.formats.empty() || kernel.fieldsLength < sizeof(uint16_t)) {
        return nullptr;
    }
    *size = kernel.fieldsLength < TRACE_RECORD_MAX_SIZE
                ? static_cast<uint32_t>(kernel.fieldsLength)
                : static_cast<uint32_t>(TRACE_RECORD_MAX_SIZE);
    uint64_t id;
    int32_t index = KernelFormatIndexOfData(formats, kernel.fields, *size, &id);
    // Both FORMAT_NOT_SEEN and FORMAT_REFUSED are negative, so either ends here.
    if (index < 0) {
        return nullptr;
    }
    return &formats.formats[static_cast<size_t>(index)];
}

} // namespace

bool PrintRawKernelFields(KernelFormats& formats, const KernelEvent& kernel, const char** text,
                          size_t* length)
{
    uint32_t size = 0;
    const KernelFormat* found = FormatOfKernelEvent(formats, kernel, &size);
    if (found == nullptr) {
        return false;
    }
    const KernelFormat& format = *found;
    // When the fast printer declines an event, control falls through to the library below.
    if (format.fastPrint != FAST_PRINT_NONE &&
        PrintFastKernelFields(format, kernel.fields, size, formats.fastText)) {
        *text = formats.fastText.text;
        *length = formats.fastText.length;
        return true;
    }
    // Sized by the farther of the event's end and the format's last fixed field, so that fields a
    // short event lacks still lie inside the copy.
    uint32_t region = (size > format.fixedEnd ? size : format.fixedEnd) + EVENT_PADDING;
    // Rounds up to a multiple of 8: 45 becomes 48, and 48 stays 48.
    region = (region + 7) & ~7u;
    uint8_t* data = PlaceEventData(formats.scratch, kernel.fields, size, region);
    if (data == nullptr || !IsEventPrintable(format, data, size)) {
        return false;
    }
    // Made at the first event that needs the library, then reused; the reset below empties it,
    // which is why the returned text lasts only until the next call.
    if (formats.text == nullptr) {
        formats.text = new struct trace_seq;
        trace_seq_init(formats.text);
    }
    trace_seq_reset(formats.text);
    struct tep_record record;
    memset(&record, 0, sizeof record);
    record.data = data;
    record.size = static_cast<int>(size);
    record.cpu = kernel.cpu;
    tep_print_event(format.tep, formats.text, &record, "%s", TEP_PRINT_INFO);
    if (formats.text->state != TRACE_SEQ__GOOD) {
        return false;
    }
    *text = formats.text->buffer;
    *length = formats.text->len;
    return true;
}

bool PrintPlainRawKernelFields(KernelFormats& formats, const KernelEvent& kernel,
                               char* text, size_t* length)
{
    uint32_t size = 0;
    const KernelFormat* found = FormatOfKernelEvent(formats, kernel, &size);
    if (found == nullptr) {
        return false;
    }
    const KernelFormat& format = *found;
    return format.fastPrint != FAST_PRINT_NONE &&
           PrintPlainFastKernelFields(format, kernel.fields, size, formats.numbers, text,
                                      length);
}
