// The kernel's own filters in keltrace's instance, set before its events are enabled, so that
// the kernel drops what is not wanted before it takes room in the ring buffers: each event's
// filter expression (its events/SYSTEM/EVENT/filter), and the process filter (set_event_pid,
// with the event-fork option when children are followed).
#pragma once

#include "tools/keltrace/kernelfilterplan.h"
#include "tools/keltrace/kernelinstance.h"

#include <cstdint>
#include <sys/types.h>
#include <vector>

// Gives each event of `plan` its filter; 0, or KELTRACE_USAGE_ERROR once the line with the
// kernel's reason for the first it refuses has been printed (or KELTRACE_FAILED when the file
// cannot be written at all).
int ApplyKernelEventFilters(KernelInstance& instance, const std::vector<KernelEventFilter>& plan);

// Keeps only the events of the processes `pids` (every thread of each) and of `commandPid`
// (0 for none), and with `followForks` of the children they start from now on; without pids
// and command, the events of all. 0, or the status once its line has been printed
// (KELTRACE_USAGE_ERROR for a pid that no process has).
int ApplyKernelProcessFilter(KernelInstance& instance, const std::vector<int32_t>& pids,
                             pid_t commandPid, bool followForks);
