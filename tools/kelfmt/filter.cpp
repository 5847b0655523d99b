/*
 * Decides whether an event is shown: by time first, then process, then name, each test able to
 * reject it alone. An option not given rejects nothing, and the values within one list are
 * alternatives.
 */
#include "tools/kelfmt/filter.h"

#include "tools/kelfmt/kernelpayload.h"
#include "tracefile/record.h"

bool IsTimeSelected(const KelfmtOptions& options, uint64_t time)
{
    return (!options.sinceGiven || time >= options.sinceNs) &&
           (!options.untilGiven || time <= options.untilNs);
}

bool IsEventSelected(const KelfmtOptions& options, const EventRecord& event)
{
    // A kernel event is chosen by its own time and process, which its line shows, not by
    // those of keltrace's write.
    uint64_t time = event.timestamp;
    uint32_t eventPid = event.pid;
    KernelEvent kernel;
    // When the payload cannot be decoded, the record's own time and pid stay in force.
    if (event.kind == RECORD_KIND_KERNEL && DecodeKernelEvent(event, kernel)) {
        time = kernel.time;
        eventPid = kernel.pid;
    }
    if (!IsTimeSelected(options, time)) {
        return false;
    }
    if (!options.pids.empty()) {
        bool found = false;
        for (uint32_t pid : options.pids) {
            found = found || pid == eventPid;
        }
        if (!found) {
            return false;
        }
    }
    if (!options.eventNames.empty()) {
        // Names must match exactly, case included; a kind not known is chosen by "unknown".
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
