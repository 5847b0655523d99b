// Kernel events into the records that carry them.
#pragma once

#include "tools/keltrace/kernelsession.h"

// Puts the CPU's event at hand into the batch as a kernel record, preceded by its event's
// format record when that is due.
void AddKernelEvent(KernelSession& session, KernelCpuReader& cpu);
