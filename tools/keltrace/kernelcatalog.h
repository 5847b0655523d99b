// The tracepoint events the running kernel offers, read from tracefs: every system of its
// events directory and every event of each.
#pragma once

#include "tools/keltrace/kernelmatch.h"

#include <string>

// Reads the catalog of the tracefs at `tracingDir`; 0, or KELTRACE_FAILED once its one line
// has been printed.
int ReadKernelCatalog(KernelCatalog& catalog, const char* tracingDir);

// Reads the format description of `event` (its events/SYSTEM/EVENT/format: the fields, their
// types and places, how ftrace prints them) into `text`; 0, or KELTRACE_FAILED once its one
// line has been printed.
int ReadKernelEventFormat(const KernelEventName& event, std::string& text);
