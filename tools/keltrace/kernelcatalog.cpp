#include "tools/keltrace/kernelcatalog.h"

#include "tools/keltrace/kernelinstance.h"

extern "C" {
#include <tracefs.h> // built with -fpermissive: see kernelinstance.cpp
}

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

int ReadKernelCatalog(KernelCatalog& catalog, const char* tracingDir)
{
    catalog.events.clear();
    // The library says nothing of why it found no systems; the directory does.
    std::string eventsDir = std::string(tracingDir) + "/events";
    if (access(eventsDir.c_str(), R_OK | X_OK) != 0) {
        return ReportTracingFailure(strerror(errno));
    }
    errno = 0;
    char** systems = tracefs_event_systems(tracingDir);
    if (systems == nullptr) {
        return ReportTracingFailure(errno != 0 ? strerror(errno) : "it lists no events");
    }
    for (char** system = systems; *system != nullptr; system++) {
        char** events = tracefs_system_events(tracingDir, *system);
        // A system whose directory went away meanwhile (a module unloaded) has none.
        for (char** event = events; event != nullptr && *event != nullptr; event++) {
            catalog.events.push_back(KernelEventName{*system, *event});
        }
        tracefs_list_free(events);
    }
    tracefs_list_free(systems);
    // In the byte order of the names as listed, SYSTEM:EVENT ("fib:..." after "fib6:...").
    std::sort(catalog.events.begin(), catalog.events.end(),
              [](const KernelEventName& a, const KernelEventName& b) {
                  return a.system + ":" + a.event < b.system + ":" + b.event;
              });
    return 0;
}

int ReadKernelEventFormat(const KernelEventName& event, std::string& text)
{
    int size = 0;
    errno = 0;
    char* format = tracefs_event_file_read(nullptr, event.system.c_str(), event.event.c_str(),
                                           "format", &size);
    if (format == nullptr || size <= 0) {
        free(format);
        return ReportTracingFailure(errno != 0 ? strerror(errno) : "the format is empty");
    }
    text.assign(format, static_cast<size_t>(size));
    free(format);
    return 0;
}
