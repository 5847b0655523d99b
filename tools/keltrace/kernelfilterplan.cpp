/*
 * Turns the -e and -f pairs of the command line into at most one filter expression per event.
 * Requests are first gathered in a map keyed by the event's full name, so a system and a single
 * event that overlap meet in one entry. Only then are the expressions joined, since a later -e
 * without -f can still cancel the filters gathered before it.
 */
#include "tools/keltrace/kernelfilterplan.h"

#include <algorithm>
#include <map>

namespace {

// What the -e of one event asked for.
struct EventRequest {
    bool whole;                       // an -e without -f names it
    std::vector<std::string> filters; // the different -f of the others, in command-line order
    std::string requested;            // the first -e with a -f
};

} // namespace

const char* KernelFilterTextProblem(const std::string& text)
{
    if (text.empty()) {
        return "is empty";
    }
    if (text.size() > KERNEL_FILTER_MAX) {
        return "is longer than the kernel takes (4095 bytes)";
    }
    for (char c : text) {
        // Unsigned, because where char is signed the bytes of UTF-8 text would be negative and
        // pass for control characters below 0x20.
        unsigned char byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            return "holds a control character";
        }
    }
    return nullptr;
}

std::vector<KernelEventFilter> PlanKernelFilters(const KernelCatalog& catalog,
                                                 const std::vector<std::string>& requested,
                                                 const std::vector<std::string>& resolved,
                                                 const std::vector<std::string>& filters)
{
    std::map<std::string, std::pair<KernelEventName, EventRequest>> byName;
    for (size_t i = 0; i < resolved.size() && i < filters.size() && i < requested.size(); i++) {
        for (const KernelEventName& event : KernelEventsOf(catalog, resolved[i])) {
            // A new entry starts value-initialized, so `whole` is false until a request sets it.
            auto& entry = byName[FullKernelEventName(event)];
            entry.first = event;
            EventRequest& request = entry.second;
            if (filters[i].empty()) {
                request.whole = true;
            } else if (std::find(request.filters.begin(), request.filters.end(), filters[i]) ==
                       request.filters.end()) {
                if (request.filters.empty()) {
                    request.requested = requested[i];
                }
                request.filters.push_back(filters[i]);
            }
        }
    }
    std::vector<KernelEventFilter> plan;
    for (const auto& entry : byName) {
        const EventRequest& request = entry.second.second;
        if (request.whole || request.filters.empty()) {
            continue;
        }
        std::string filter;
        if (request.filters.size() == 1) {
            filter = request.filters[0];
        } else {
            for (size_t i = 0; i < request.filters.size(); i++) {
                // Parentheses keep each filter's own operators together: "a==1" and "b==2" become
                // "(a==1) || (b==2)". The result can exceed KERNEL_FILTER_MAX, which
                // ApplyKernelEventFilters checks before writing.
                filter += (i == 0 ? "(" : " || (") + request.filters[i] + ")";
            }
        }
        plan.push_back(KernelEventFilter{entry.second.first, filter, request.requested});
    }
    return plan;
}
