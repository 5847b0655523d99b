// The names of kernel events as the user gives them (-e, list -e, list --format), matched
// against the events the running kernel offers: a system, SYSTEM:EVENT, or an event's name
// alone when one system alone has it; and for a name that leads nowhere, what comes near it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One tracepoint event of the kernel.
struct KernelEventName {
    std::string system;
    std::string event;
};

// The events the running kernel offers, sorted by their names SYSTEM:EVENT.
struct KernelCatalog {
    std::vector<KernelEventName> events;
};

// At most this many candidates are named for a name that leads nowhere.
constexpr size_t KERNEL_CANDIDATES_SHOWN = 5;

enum KernelNameMatch {
    KERNEL_NAME_EVENT,     // one event: `resolved` is SYSTEM:EVENT
    KERNEL_NAME_SYSTEM,    // every event of a system: `resolved` is SYSTEM
    KERNEL_NAME_AMBIGUOUS, // an event's name that several systems have: `candidates` are they
    KERNEL_NAME_UNKNOWN,   // no such event or system: `candidates` are the names near it
};

// Where a name leads.
struct KernelNameResolution {
    KernelNameMatch match;
    std::string resolved;
    std::vector<std::string> candidates; // best first, at most KERNEL_CANDIDATES_SHOWN
    size_t candidateCount;               // all there were
};

// Resolves `name` (SYSTEM, SYSTEM:EVENT or EVENT). A system's name is the system, also where
// some event has that name too; an exact match is taken before one that differs only in case.
KernelNameResolution ResolveKernelEventName(const KernelCatalog& catalog,
                                            const std::string& name);

// The one line (without "keltrace: " and the line end) for a name that is ambiguous or
// unknown.
std::string DescribeUnresolvedName(const std::string& name,
                                   const KernelNameResolution& resolution);

// The events that a resolved name stands for: the one event, or every event of the system.
std::vector<KernelEventName> KernelEventsOf(const KernelCatalog& catalog,
                                            const std::string& resolved);

// Whether `event` matches a glob of list -e: a pattern with ':' is matched against
// SYSTEM:EVENT, one without against the event's name and against its system's; case is ignored.
bool MatchesKernelPattern(const KernelEventName& event, const char* pattern);

// "SYSTEM:EVENT".
std::string FullKernelEventName(const KernelEventName& event);
