// Where tracefs is, and keltrace's ftrace instance there with its settings: the events it
// records. The instance is made for one run, so that other tracing on the machine is left as
// it is, and removed when the run ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct tracefs_instance;

// keltrace's instances are named this and the decimal pid of their run: keltrace-PID.
constexpr char KERNEL_INSTANCE_PREFIX[] = "keltrace-";

// keltrace's ftrace instance.
struct KernelInstance {
    const char* tracingDir;           // where tracefs is mounted (the library's string)
    struct tracefs_instance* handle;  // keltrace-<pid>, created by this run; null once removed
    uint64_t cpuBufferBytes;          // the size of one CPU's ring buffer
};

// Finds tracefs, mounting it where it is not mounted and may be: the record's tracingDir. 0,
// or KELTRACE_FAILED once its one line has been printed.
int FindKernelTracing(KernelInstance& instance);

// In the tracefs found: removes the instances that killed runs left, and creates this run's;
// 0, or KELTRACE_FAILED once its one line has been printed and nothing is left.
int CreateKernelInstance(KernelInstance& instance);

// Gives each CPU's ring buffer of the instance `kilobytes` KB (nothing for 0), and says on
// standard output what the kernel made of it when it rounded the size; 0, or KELTRACE_FAILED
// once the line of its refusal has been printed.
int SetKernelBufferSize(KernelInstance& instance, uint32_t kilobytes);

// Disables the events and removes the instance; safe to call on an instance half opened and
// more than once.
void CloseKernelInstance(KernelInstance& instance);

// Enables each of `events` (SYSTEM:EVENT or SYSTEM) in the instance; 0, or KELTRACE_FAILED
// once the line naming the first that cannot be enabled has been printed.
int EnableKernelEvents(KernelInstance& instance, const std::vector<std::string>& events);

// Disables every event of the instance, so that what its ring buffers hold is all there is.
void DisableKernelEvents(KernelInstance& instance);

// Splits SYSTEM:EVENT into its parts; the event is empty for a whole system.
void SplitKernelEventName(const std::string& name, std::string& system, std::string& event);

// Prints the one line for tracefs that cannot be used and returns KELTRACE_FAILED.
int ReportTracingFailure(const char* reason);
