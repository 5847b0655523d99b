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
#include <sys/stat.h>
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

namespace {

// Whether `part` can be one component of a path below events/: not empty, no '/', not "." or
// "..", so that a name from the command line never leads out of the events directory.
bool PlainComponent(const std::string& part)
{
    return !part.empty() && part.find('/') == std::string::npos && part != "." && part != "..";
}

bool IsDirectory(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Adds the events of `system` to the catalog; false when it has none.
bool AddSystemEvents(KernelCatalog& catalog, const char* tracingDir, const std::string& system)
{
    char** events = tracefs_system_events(tracingDir, system.c_str());
    bool any = false;
    for (char** event = events; event != nullptr && *event != nullptr; event++) {
        catalog.events.push_back(KernelEventName{system, *event});
        any = true;
    }
    tracefs_list_free(events);
    return any;
}

// The part of the catalog that `names` lead to when each is an existing SYSTEM:EVENT or
// SYSTEM exactly as given; false when one is not (its resolution needs the whole catalog).
bool ReadNamedPart(KernelCatalog& catalog, const char* tracingDir,
                   const std::vector<std::string>& names)
{
    std::string eventsDir = std::string(tracingDir) + "/events/";
    for (const std::string& name : names) {
        size_t colon = name.find(':');
        std::string system = name.substr(0, colon);
        if (!PlainComponent(system)) {
            return false;
        }
        if (colon == std::string::npos) {
            if (!IsDirectory(eventsDir + system) ||
                !AddSystemEvents(catalog, tracingDir, system)) {
                return false;
            }
            continue;
        }
        std::string event = name.substr(colon + 1);
        if (!PlainComponent(event) || !IsDirectory(eventsDir + system + "/" + event)) {
            return false;
        }
        catalog.events.push_back(KernelEventName{system, event});
    }
    return true;
}

} // namespace

int ReadKernelCatalogOf(KernelCatalog& catalog, const char* tracingDir,
                        const std::vector<std::string>& names)
{
    catalog.events.clear();
    if (!ReadNamedPart(catalog, tracingDir, names)) {
        return ReadKernelCatalog(catalog, tracingDir);
    }
    std::sort(catalog.events.begin(), catalog.events.end(),
              [](const KernelEventName& a, const KernelEventName& b) {
                  return a.system + ":" + a.event < b.system + ":" + b.event;
              });
    catalog.events.erase(std::unique(catalog.events.begin(), catalog.events.end(),
                                     [](const KernelEventName& a, const KernelEventName& b) {
                                         return a.system == b.system && a.event == b.event;
                                     }),
                         catalog.events.end());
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
