// Which filter expression the kernel gets for each event: from the -e names, each with the -f
// that followed it. The expressions are the kernel's own; keltrace only checks that they can be
// handed over, and joins them where one event is named more than once.
#pragma once

#include "tools/keltrace/kernelmatch.h"

#include <cstddef>
#include <string>
#include <vector>

// The kernel refuses a filter of a page (4096 bytes) or more.
constexpr size_t KERNEL_FILTER_MAX = 4095;

// The filter of one event.
struct KernelEventFilter {
    KernelEventName event;
    std::string filter;    // the expression the kernel gets for it
    std::string requested; // the -e whose -f it is (the first, when several are joined)
};

// Why `text` cannot be a filter (empty, too long, or with control characters), or null when
// it can.
const char* KernelFilterTextProblem(const std::string& text);

// The filters of the events that `resolved` names (SYSTEM:EVENT or SYSTEM, as resolved from
// the -e in `requested`), `filters` holding the -f of each ("" for none), all by the same
// index. An event that any -e without -f names is kept whole and gets none; one named by
// several -e with -f is kept when any of their filters holds. Only events with a filter are
// returned, sorted by name.
std::vector<KernelEventFilter> PlanKernelFilters(const KernelCatalog& catalog,
                                                 const std::vector<std::string>& requested,
                                                 const std::vector<std::string>& resolved,
                                                 const std::vector<std::string>& filters);
