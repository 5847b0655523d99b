// Where tracefs is, and keltrace's ftrace instance there with its settings: the events it
// records. The instance is made for one run, so that other tracing on the machine is left as
// it is, and removed when the run ends.
#pragma once

#include "tools/keltrace/kernelpagelayout.h"

#include <cstdint>
#include <string>
#include <vector>

struct tracefs_instance;

// keltrace's instances are named this and the decimal pid of their run: keltrace-PID.
constexpr char KERNEL_INSTANCE_PREFIX[] = "keltrace-";

// A CPU's reader is woken once its ring buffer is this full (the instance's buffer_percent):
// early enough that it drains the buffer long before the writers come round to what it has
// not read, and that one drain is a small part of the system trace buffer (a wake of a
// buffer of 1.4 MB reads some 70 KB, about one STDA, so that a spooler copying it now and then
// sees the CPUs' pages spread over the run rather than in bursts it cannot take), late enough
// that a wake reads many pages.
constexpr unsigned KERNEL_WATERMARK_PERCENT = 5;
// The page (sub-buffer) size asked of the instance, so that a page fits a record.
constexpr unsigned KERNEL_PAGE_KB = 4;

// keltrace's ftrace instance.
struct KernelInstance {
    const char* tracingDir;           // where tracefs is mounted (the library's string)
    struct tracefs_instance* handle;  // keltrace-<pid>, created by this run; null once removed
    std::string directory;            // its directory in tracefs
    uint64_t cpuBufferBytes;          // the size of one CPU's ring buffer
    KernelPageLayout layout;          // its pages
    bool threadGroups;                // the instance records thread groups (saved_tgids)
};

// Finds tracefs, mounting it where it is not mounted and may be: the record's tracingDir. 0,
// or KELTRACE_FAILED once its one line has been printed.
int FindKernelTracing(KernelInstance& instance);

// In the tracefs found: removes the instances that killed runs left, and creates this run's
// with pages of KERNEL_PAGE_KB, the readers' watermark and, where the instance has the option,
// its thread groups recorded; 0, or KELTRACE_FAILED once its one line has been printed and
// nothing is left.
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
