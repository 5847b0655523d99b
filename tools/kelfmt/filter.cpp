#include "tools/kelfmt/filter.h"

bool IsTimeSelected(const KelfmtOptions& options, uint64_t time)
{
    return (!options.sinceGiven || time >= options.sinceNs) &&
           (!options.untilGiven || time <= options.untilNs);
}

bool IsEventSelected(const KelfmtOptions& options, const EventRecord& event)
{
    if (!IsTimeSelected(options, event.timestamp)) {
        return false;
    }
    if (!options.pids.empty()) {
        bool found = false;
        for (uint32_t pid : options.pids) {
            found = found || pid == event.pid;
        }
        if (!found) {
            return false;
        }
    }
    if (!options.eventNames.empty()) {
        const char* name = EventName(event);
        for (const std::string& wanted : options.eventNames) {
            if (wanted == name) {
                return true;
            }
        }
        return false;
    }
    return true;
}
