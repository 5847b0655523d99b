// Event formats: libtraceevent parses those of the events to be enabled, by which an id is
// known and its system and name found; the text of an event's format goes into the trace, so that
// kelfmt formats the events later, on any machine.
#include "tools/keltrace/kernelformats.h"

#include "tools/keltrace/kernelcatalog.h"
#include "tracefile/record.h"

extern "C" {
#include <tracefs.h> // built with -fpermissive: see kernelinstance.cpp
}

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Where every event's common_type and common_pid lie; the kernel has laid them out the same for
// all events for years (u16 type at 0, int pid at 4), which stands where no format says.
constexpr KernelCommonFields USUAL_COMMON_FIELDS{0, 4};

KernelCommonFields FindCommonFields(struct tep_handle* tep)
{
    KernelCommonFields common = USUAL_COMMON_FIELDS;
    if (tep_get_events_count(tep) <= 0) {
        return common;
    }
    struct tep_event* event = tep_get_event(tep, 0);
    struct tep_format_field* type = tep_find_common_field(event, "common_type");
    struct tep_format_field* pid = tep_find_common_field(event, "common_pid");
    if (type != nullptr && type->size == 2) {
        common.typeOffset = static_cast<size_t>(type->offset);
    }
    if (pid != nullptr && pid->size == 4) {
        common.pidOffset = static_cast<size_t>(pid->offset);
    }
    return common;
}

} // namespace

int OpenKernelFormats(KernelFormats& formats, const KernelCatalog& catalog,
                      const std::vector<std::string>& events)
{
    formats.tep = nullptr;
    formats.types.clear();
    formats.common = USUAL_COMMON_FIELDS;
    formats.longSize = static_cast<uint8_t>(sizeof(long));
    // Only the events to be enabled: no others can be in the pages, and the library's loading
    // of whole systems also reads the kernel's symbols, printk formats and process names,
    // which cost more than the run's first seconds of events.
    formats.tep = tep_alloc();
    if (formats.tep == nullptr) {
        return ReportTracingFailure(strerror(ENOMEM));
    }
    tep_set_long_size(formats.tep, static_cast<int>(sizeof(long)));
    for (const std::string& resolved : events) {
        for (const KernelEventName& event : KernelEventsOf(catalog, resolved)) {
            int size = 0;
            char* text = tracefs_event_file_read(nullptr, event.system.c_str(),
                                                 event.event.c_str(), "format", &size);
            // A format that cannot be read or parsed leaves that type unknown: its events are
            // still written, and kelfmt shows them in hexadecimal, as before.
            if (text != nullptr && size > 0) {
                (void)tep_parse_event(formats.tep, text, static_cast<unsigned long>(size),
                                      event.system.c_str());
            }
            free(text);
        }
    }
    formats.common = FindCommonFields(formats.tep);
    return 0;
}

void CloseKernelFormats(KernelFormats& formats)
{
    if (formats.tep != nullptr) {
        tep_free(formats.tep);
        formats.tep = nullptr;
    }
    formats.types.clear();
}

KernelEventType& KernelEventTypeOf(KernelFormats& formats, const KernelInstance& instance,
                                   uint16_t id)
{
    if (id >= formats.types.size()) {
        formats.types.resize(static_cast<size_t>(id) + 1, KernelEventType{false, false, {}, {}});
    }
    KernelEventType& type = formats.types[id];
    if (type.looked) {
        return type;
    }
    type.looked = true;
    struct tep_event* event = tep_find_event(formats.tep, id);
    if (event == nullptr) {
        return type;
    }
    int size = 0;
    char* format = tracefs_event_file_read(instance.handle, event->system, event->name,
                                           "format", &size);
    if (format == nullptr || size <= 0) {
        free(format);
        return type;
    }
    type.system = event->system;
    type.format.assign(format, static_cast<size_t>(size));
    free(format);
    // A description that no record can hold leaves the events unformatted (kelfmt shows them
    // in hexadecimal), but they are still written.
    type.known = KERNEL_FORMAT_FIXED_SIZE + type.system.size() + type.format.size() <=
                 TRACE_RECORD_MAX_PAYLOAD;
    if (!type.known) {
        fprintf(stderr, "keltrace: the format of %s:%s is too long for a record; its events are "
                        "written without it\n", event->system, event->name);
        fflush(stderr);
    }
    return type;
}

void AppendKernelFormatRecord(std::vector<uint8_t>& records, const KernelFormats& formats,
                              const KernelEventType& type, uint16_t id)
{
    size_t size = KERNEL_FORMAT_FIXED_SIZE + type.system.size() + type.format.size();
    uint8_t* payload = AppendKernelRecord(records, RECORD_KIND_KERNEL_FORMAT, id, 0, size);
    KernelFormatPayload fixed;
    fixed.longSize = formats.longSize;
    fixed.flags = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? KERNEL_FORMAT_FLAG_BIG_ENDIAN : 0;
    fixed.systemLength = static_cast<uint16_t>(type.system.size());
    memcpy(payload, &fixed, sizeof fixed);
    memcpy(payload + KERNEL_FORMAT_FIXED_SIZE, type.system.data(), type.system.size());
    memcpy(payload + KERNEL_FORMAT_FIXED_SIZE + type.system.size(), type.format.data(),
           type.format.size());
}
