// The tracepoint events the running kernel offers, read from tracefs: every system of its
// events directory and every event of each, or only those that the names given lead to.
#pragma once

#include "tools/keltrace/kernelmatch.h"

#include <string>
#include <vector>

// Reads the catalog of the tracefs at `tracingDir`; 0, or KELTRACE_FAILED once its one line
// has been printed.
int ReadKernelCatalog(KernelCatalog& catalog, const char* tracingDir);

// The part of the catalog that `names` (as the user gave them) need: where every name is an
// existing SYSTEM:EVENT or SYSTEM exactly as written, only those events (they resolve to
// themselves in the whole catalog too); otherwise the whole catalog, which the resolution of
// other names and the candidates of unknown ones need. 0, or KELTRACE_FAILED once its one line
// has been printed.
int ReadKernelCatalogOf(KernelCatalog& catalog, const char* tracingDir,
                        const std::vector<std::string>& names);

// Reads the format description of `event` (its events/SYSTEM/EVENT/format: the fields, their
// types and places, how ftrace prints them) into `text`; 0, or KELTRACE_FAILED once its one
// line has been printed.
int ReadKernelEventFormat(const KernelEventName& event, std::string& text);
