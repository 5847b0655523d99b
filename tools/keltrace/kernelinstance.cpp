// keltrace's ftrace instance: made for one run and removed when the run ends; the instances of
// runs that were killed are removed before it is made. Only event tracing is touched: no
// tracer is set and the function tracer's files are never written.
#include "tools/keltrace/kernelinstance.h"

#include "tools/keltrace/keltrace.h"
#include "tools/keltrace/kernelstale.h"
#include "tools/keltrace/report.h"

// libtracefs's header declares C functions without extern "C" and holds an inline function that
// C++ rejects (an int passed as an enum); the files that include it are built with -fpermissive,
// which lets that pass as a warning in a system header.
extern "C" {
#include <tracefs.h>
}

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// The size of a CPU's ring buffer when it cannot be read: the kernel's smallest usual size,
// which makes the pauses between passes shorter rather than longer.
constexpr uint64_t FALLBACK_CPU_BUFFER_BYTES = 65536;

// The size of CPU 0's ring buffer stands for all (they are made alike).
void ReadCpuBufferSize(KernelInstance& instance)
{
    ssize_t bufferKb = tracefs_instance_get_buffer_size(instance.handle, 0);
    if (bufferKb > 0) {
        instance.cpuBufferBytes = static_cast<uint64_t>(bufferKb) * 1024;
    }
}

} // namespace

int ReportTracingFailure(const char* reason)
{
    fprintf(stderr, "keltrace: cannot use the kernel's tracing (tracefs): %s\n", reason);
    fflush(stderr);
    return KELTRACE_FAILED;
}

void SplitKernelEventName(const std::string& name, std::string& system, std::string& event)
{
    size_t colon = name.find(':');
    system = name.substr(0, colon);
    event = colon == std::string::npos ? std::string() : name.substr(colon + 1);
}

int FindKernelTracing(KernelInstance& instance)
{
    instance = KernelInstance{nullptr, nullptr, FALLBACK_CPU_BUFFER_BYTES};
    instance.tracingDir = tracefs_tracing_dir();
    if (instance.tracingDir == nullptr) {
        return ReportTracingFailure("it is not mounted and cannot be mounted");
    }
    return 0;
}

int CreateKernelInstance(KernelInstance& instance)
{
    // Asked first because the library leaks when it is refused the instance's directory.
    std::string instances = std::string(instance.tracingDir) + "/instances";
    if (access(instances.c_str(), W_OK | X_OK) != 0) {
        return ReportTracingFailure(strerror(errno));
    }
    RemoveStaleInstances(instance.tracingDir);
    char name[32];
    snprintf(name, sizeof name, "%s%ld", KERNEL_INSTANCE_PREFIX, static_cast<long>(getpid()));
    errno = 0;
    instance.handle = tracefs_instance_create(name);
    if (instance.handle == nullptr) {
        return ReportTracingFailure(errno != 0 ? strerror(errno) : "no instance can be made");
    }
    ReadCpuBufferSize(instance);
    return 0;
}

int SetKernelBufferSize(KernelInstance& instance, uint32_t kilobytes)
{
    if (kilobytes == 0) {
        return 0;
    }
    errno = 0;
    if (tracefs_instance_set_buffer_size(instance.handle, kilobytes, -1) != 0) {
        fprintf(stderr, "keltrace: cannot give each CPU's ring buffer %lu KB: %s\n",
                static_cast<unsigned long>(kilobytes), strerror(errno != 0 ? errno : EINVAL));
        fflush(stderr);
        return KELTRACE_FAILED;
    }
    ReadCpuBufferSize(instance);
    uint64_t got = instance.cpuBufferBytes / 1024;
    if (got != kilobytes) {
        printf("keltrace: each CPU's ring buffer holds %llu KB (asked for %lu; the kernel "
               "rounds to its pages)\n",
               static_cast<unsigned long long>(got), static_cast<unsigned long>(kilobytes));
        FlushStandardOutput();
    }
    return 0;
}

int EnableKernelEvents(KernelInstance& instance, const std::vector<std::string>& events)
{
    for (const std::string& requested : events) {
        std::string system;
        std::string event;
        SplitKernelEventName(requested, system, event);
        if (tracefs_event_enable(instance.handle, system.c_str(),
                                 event.empty() ? nullptr : event.c_str()) != 0) {
            fprintf(stderr, "keltrace: cannot enable kernel event '%s': no such event\n",
                    requested.c_str());
            fflush(stderr);
            return KELTRACE_FAILED;
        }
    }
    return 0;
}

void DisableKernelEvents(KernelInstance& instance)
{
    if (instance.handle != nullptr) {
        // Fails only when no event was enabled, which leaves nothing to stop.
        (void)tracefs_event_disable(instance.handle, nullptr, nullptr);
    }
}

void CloseKernelInstance(KernelInstance& instance)
{
    if (instance.handle == nullptr) {
        return;
    }
    DisableKernelEvents(instance);
    if (tracefs_instance_destroy(instance.handle) != 0) {
        fprintf(stderr, "keltrace: cannot remove the ftrace instance '%s': %s\n",
                tracefs_instance_get_name(instance.handle), strerror(errno));
        fflush(stderr);
    }
    tracefs_instance_free(instance.handle);
    instance.handle = nullptr;
}
