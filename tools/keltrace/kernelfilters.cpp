// Filters are written into the instance's files through libtracefs. The kernel parses each
// expression itself; when it refuses one, the filter file holds the expression and the reason
// ("parse_error: ..."), which is what keltrace reports. A filter written to a whole system's
// file would be kept silently unset for every event that lacks a field it names, so each event
// of a system gets its own, and one refused is an error.
#include "tools/keltrace/kernelfilters.h"

#include "tools/keltrace/keltrace.h"

extern "C" {
#include <tracefs.h> // built with -fpermissive: see kernelinstance.cpp
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>

namespace {

constexpr char PARSE_ERROR_MARK[] = "parse_error: ";

// The kernel's reason for refusing the filter of `event`, from its filter file; `fallback`
// when the file does not say.
std::string RefusalReason(KernelInstance& instance, const KernelEventName& event,
                          const char* fallback)
{
    int size = 0;
    char* text = tracefs_event_file_read(instance.handle, event.system.c_str(),
                                         event.event.c_str(), "filter", &size);
    std::string reason = fallback;
    if (text != nullptr && size > 0) {
        std::string contents(text, static_cast<size_t>(size));
        size_t at = contents.find(PARSE_ERROR_MARK);
        if (at != std::string::npos) {
            at += sizeof PARSE_ERROR_MARK - 1;
            size_t end = contents.find('\n', at);
            reason = contents.substr(at, end == std::string::npos ? std::string::npos : end - at);
        }
    }
    free(text);
    return reason;
}

// Adds the threads of process `pid` to `threads`; 0, or the status once its line is printed.
int AddThreadsOf(int32_t pid, std::vector<long>& threads)
{
    std::string path = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) {
        if (errno == ENOENT) {
            fprintf(stderr, "keltrace: -P %d: no such process\n", static_cast<int>(pid));
            fflush(stderr);
            return KELTRACE_USAGE_ERROR;
        }
        fprintf(stderr, "keltrace: cannot read the threads of process %d: %s\n",
                static_cast<int>(pid), strerror(errno));
        fflush(stderr);
        return KELTRACE_FAILED;
    }
    while (struct dirent* entry = readdir(directory)) {
        char* end = nullptr;
        long thread = strtol(entry->d_name, &end, 10);
        if (entry->d_name[0] != '.' && *end == '\0' && thread > 0) {
            threads.push_back(thread);
        }
    }
    closedir(directory); // read only: a failed close loses nothing
    return 0;
}

int ReportFilterFailure(const char* what, int error)
{
    fprintf(stderr, "keltrace: cannot set the kernel's %s: %s\n", what, strerror(error));
    fflush(stderr);
    return KELTRACE_FAILED;
}

} // namespace

int ApplyKernelEventFilters(KernelInstance& instance, const std::vector<KernelEventFilter>& plan)
{
    for (const KernelEventFilter& entry : plan) {
        std::string name = FullKernelEventName(entry.event);
        std::string from = entry.requested == name ? "" : " (-e " + entry.requested + ")";
        if (entry.filter.size() > KERNEL_FILTER_MAX) {
            fprintf(stderr, "keltrace: the filters of %s%s together are longer than the kernel "
                            "takes (%zu bytes, at most %zu)\n",
                    name.c_str(), from.c_str(), entry.filter.size(), KERNEL_FILTER_MAX);
            fflush(stderr);
            return KELTRACE_USAGE_ERROR;
        }
        errno = 0;
        if (tracefs_event_file_write(instance.handle, entry.event.system.c_str(),
                                     entry.event.event.c_str(), "filter",
                                     entry.filter.c_str()) >= 0) {
            continue;
        }
        int error = errno != 0 ? errno : EINVAL;
        if (error != EINVAL) {
            return ReportFilterFailure(("filter of " + name).c_str(), error);
        }
        std::string reason = RefusalReason(instance, entry.event, strerror(error));
        fprintf(stderr, "keltrace: the kernel refuses the filter '%s' for %s%s: %s\n",
                entry.filter.c_str(), name.c_str(), from.c_str(), reason.c_str());
        fflush(stderr);
        return KELTRACE_USAGE_ERROR;
    }
    return 0;
}

int ApplyKernelProcessFilter(KernelInstance& instance, const std::vector<int32_t>& pids,
                             pid_t commandPid, bool followForks)
{
    if (pids.empty() && commandPid == 0) {
        return 0;
    }
    std::vector<long> threads;
    for (int32_t pid : pids) {
        int rc = AddThreadsOf(pid, threads);
        if (rc != 0) {
            return rc;
        }
    }
    if (commandPid != 0) {
        threads.push_back(commandPid);
    }
    std::sort(threads.begin(), threads.end());
    threads.erase(std::unique(threads.begin(), threads.end()), threads.end());
    std::string list;
    for (long thread : threads) {
        list += (list.empty() ? "" : " ") + std::to_string(thread);
    }
    // The event-fork option first: a child started between the two is then not missed.
    errno = 0;
    if (followForks && tracefs_option_enable(instance.handle, TRACEFS_OPTION_EVENT_FORK) != 0) {
        return ReportFilterFailure("option event-fork", errno != 0 ? errno : EINVAL);
    }
    errno = 0;
    if (tracefs_instance_file_write(instance.handle, "set_event_pid", list.c_str()) < 0) {
        return ReportFilterFailure("process filter (set_event_pid)", errno != 0 ? errno : EINVAL);
    }
    return 0;
}
