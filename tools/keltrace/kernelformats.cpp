// Event formats: libtraceevent parses those of the requested systems, by which each event's id
// and pid are read; the text of an event's format goes into the trace, before its first event
// and again now and then, so that kelfmt formats the events later, on any machine.
#include "tools/keltrace/kernelformats.h"

#include "tracefile/record.h"

extern "C" {
#include <tracefs.h> // built with -fpermissive: see kernelinstance.cpp
}

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int OpenKernelFormats(KernelFormats& formats, const std::vector<std::string>& events,
                      uint32_t stdaSize)
{
    formats.tep = nullptr;
    formats.types.clear();
    formats.repeatBytes = stdaSize / 2 < KERNEL_FORMAT_REPEAT_BYTES ? stdaSize / 2
                                                                    : KERNEL_FORMAT_REPEAT_BYTES;
    formats.bytesOfTypes = 0;
    std::vector<std::string> systems;
    for (const std::string& requested : events) {
        std::string system;
        std::string event;
        SplitKernelEventName(requested, system, event);
        systems.push_back(system);
    }
    std::vector<const char*> systemNames;
    for (const std::string& system : systems) {
        systemNames.push_back(system.c_str());
    }
    systemNames.push_back(nullptr);
    errno = 0;
    formats.tep = tracefs_local_events_system(nullptr, systemNames.data());
    if (formats.tep == nullptr) {
        return ReportTracingFailure(errno != 0 ? strerror(errno) : "cannot read event formats");
    }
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
                                   int id)
{
    size_t index = static_cast<size_t>(id);
    if (index >= formats.types.size()) {
        formats.types.resize(index + 1, KernelEventType{false, false, {}, {}, {}, false, 0});
    }
    KernelEventType& type = formats.types[index];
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
    type.name = type.system + ":" + event->name;
    type.format.assign(format, static_cast<size_t>(size));
    free(format);
    // A description that no record can hold leaves the events unformatted (kelfmt shows them
    // in hexadecimal), but they are still written.
    type.known = KERNEL_FORMAT_FIXED_SIZE + type.system.size() + type.format.size() <=
                 TRACE_RECORD_MAX_PAYLOAD;
    if (!type.known) {
        fprintf(stderr, "keltrace: the format of %s is too long for a record; its events are "
                        "written without it\n", type.name.c_str());
        fflush(stderr);
    }
    return type;
}

bool IsKernelFormatDue(const KernelFormats& formats, const KernelEventType& type,
                       uint64_t bytesBuilt)
{
    if (!type.known) {
        return false;
    }
    if (!type.formatWritten) {
        return true;
    }
    // With many event types at once the formats are repeated less often, so that they stay
    // a small part of the trace (at most about one sixteenth).
    uint64_t spread = KERNEL_FORMAT_SHARE * formats.bytesOfTypes;
    uint64_t repeat = spread > formats.repeatBytes ? spread : formats.repeatBytes;
    return bytesBuilt - type.formatWrittenAt >= repeat;
}

void NoteKernelFormatWritten(KernelFormats& formats, KernelEventType& type, size_t recordSize,
                             uint64_t bytesBuilt)
{
    if (!type.formatWritten) {
        formats.bytesOfTypes += recordSize;
    }
    type.formatWritten = true;
    type.formatWrittenAt = bytesBuilt;
}
