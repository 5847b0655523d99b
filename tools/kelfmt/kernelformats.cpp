#include "tools/kelfmt/kernelformats.h"

#include "tracefacility/record.h"

extern "C" {
#include <traceevent/event-parse.h>
}

#include <cstring>
#include <string>

namespace {


bool StartFormats(KernelFormats& formats, uint8_t longSize, uint8_t flags)
{
    formats.tep = tep_alloc();
    if (formats.tep == nullptr) {
        return false;
    }
    tep_set_long_size(formats.tep, longSize);
    tep_set_file_bigendian(formats.tep,
                           (flags & KERNEL_FORMAT_FLAG_BIG_ENDIAN) != 0 ? TEP_BIG_ENDIAN
                                                                : TEP_LITTLE_ENDIAN);
    tep_set_local_bigendian(formats.tep, __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
                                             ? TEP_BIG_ENDIAN
                                             : TEP_LITTLE_ENDIAN);
    return true;
}

// Every field of the format lies within the largest payload.
bool AreFieldsWithinRecord(const struct tep_event* event)
{
    const struct tep_format_field* lists[] = {event->format.common_fields, event->format.fields};
    for (const struct tep_format_field* field : lists) {
        for (; field != nullptr; field = field->next) {
            if (field->offset < 0 || field->size < 0 ||
                static_cast<size_t>(field->offset) + static_cast<size_t>(field->size) >
                    TRACE_RECORD_MAX_SIZE) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

void InitKernelFormats(KernelFormats& formats)
{
    formats.tep = nullptr;
    formats.text = nullptr;
    formats.taken.clear();
    formats.badFormats = 0;
}

void FreeKernelFormats(KernelFormats& formats)
{
    if (formats.text != nullptr) {
        trace_seq_destroy(formats.text);
        delete formats.text;
    }
    if (formats.tep != nullptr) {
        tep_free(formats.tep);
    }
    InitKernelFormats(formats);
}

void TakeKernelFormat(KernelFormats& formats, const EventRecord& event)
{
    uint16_t id = event.major;
    if (id < formats.taken.size() && formats.taken[id] != FORMAT_NOT_SEEN) {
        return;
    }
    if (id >= formats.taken.size()) {
        formats.taken.resize(static_cast<size_t>(id) + 1, FORMAT_NOT_SEEN);
    }
    formats.taken[id] = FORMAT_REFUSED;
    uint16_t systemLength = 0;
    if (event.payloadSize >= KERNEL_FORMAT_FIXED_SIZE) {
        memcpy(&systemLength, event.payload + 2, sizeof systemLength);
    }
    uint8_t longSize = event.payloadSize >= 1 ? event.payload[0] : 0;
    if (event.payloadSize < KERNEL_FORMAT_FIXED_SIZE + systemLength || systemLength == 0 ||
        (longSize != 4 && longSize != 8) ||
        (formats.tep != nullptr && tep_get_long_size(formats.tep) != longSize)) {
        formats.badFormats++;
        return;
    }
    if (formats.tep == nullptr && !StartFormats(formats, longSize, event.payload[1])) {
        formats.badFormats++;
        return;
    }
    std::string system(reinterpret_cast<const char*>(event.payload) + KERNEL_FORMAT_FIXED_SIZE,
                       systemLength);
    const char* text = reinterpret_cast<const char*>(event.payload) + KERNEL_FORMAT_FIXED_SIZE +
                       systemLength;
    size_t textLength = event.payloadSize - KERNEL_FORMAT_FIXED_SIZE - systemLength;
    struct tep_event* parsed = nullptr;
    // The description must name the id the record gives, or events would be printed by the
    // format of another.
    if (tep_parse_format(formats.tep, &parsed, text, textLength, system.c_str()) != 0 ||
        parsed == nullptr || parsed->id != id || !AreFieldsWithinRecord(parsed)) {
        formats.badFormats++;
        return;
    }
    formats.taken[id] = FORMAT_TAKEN;
}

bool PrintRawKernelFields(KernelFormats& formats, const KernelEvent& kernel, const char** text,
                          size_t* length)
{
    if (formats.tep == nullptr || kernel.fieldsLength < sizeof(uint16_t)) {
        return false;
    }
    if (formats.scratch.size() != FORMAT_SCRATCH_SIZE) {
        formats.scratch.assign(FORMAT_SCRATCH_SIZE, 0);
    }
    size_t size = kernel.fieldsLength < TRACE_RECORD_MAX_SIZE ? kernel.fieldsLength
                                                              : TRACE_RECORD_MAX_SIZE;
    memcpy(formats.scratch.data(), kernel.fields, size);
    struct tep_record record;
    memset(&record, 0, sizeof record);
    record.data = formats.scratch.data();
    record.size = static_cast<int>(size);
    record.cpu = kernel.cpu;
    int id = tep_data_type(formats.tep, &record);
    if (id < 0 || static_cast<size_t>(id) >= formats.taken.size() ||
        formats.taken[static_cast<size_t>(id)] != FORMAT_TAKEN) {
        return false;
    }
    if (formats.text == nullptr) {
        formats.text = new struct trace_seq;
        trace_seq_init(formats.text);
    }
    trace_seq_reset(formats.text);
    tep_print_event(formats.tep, formats.text, &record, "%s", TEP_PRINT_INFO);
    memset(formats.scratch.data(), 0, size);
    if (formats.text->state != TRACE_SEQ__GOOD) {
        return false;
    }
    *text = formats.text->buffer;
    *length = formats.text->len;
    return true;
}
