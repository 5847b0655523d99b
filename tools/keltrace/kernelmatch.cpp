// Kernel event names matched against the kernel's catalog. A name that leads nowhere is
// answered with the names nearest to it: by edit distance (a typo), by the same event in
// another system, or by containing what was typed (a part of the name remembered).
#include "tools/keltrace/kernelmatch.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fnmatch.h>
#include <utility>

namespace {

// Longer names are not compared letter by letter: no kernel name is that long, and the
// comparison grows with the square of the length.
constexpr size_t MAX_COMPARED_LENGTH = 128;
constexpr size_t FAR = static_cast<size_t>(-1) / 4;
// Part of a name that is found inside a candidate counts as this near, when it is this long.
constexpr size_t CONTAINED_DISTANCE = 1;
constexpr size_t MIN_CONTAINED_LENGTH = 4;
// A candidate in another system costs at most this much on top of its event's distance.
constexpr size_t MAX_SYSTEM_DISTANCE = 2;

char Folded(char c)
{
    return static_cast<char>(tolower(static_cast<unsigned char>(c)));
}

bool EqualFolded(const std::string& a, const std::string& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return Folded(x) == Folded(y); });
}

// The Levenshtein distance of a and b, case ignored; FAR for names too long to compare.
size_t EditDistance(const std::string& a, const std::string& b)
{
    if (a.size() > MAX_COMPARED_LENGTH || b.size() > MAX_COMPARED_LENGTH) {
        return FAR;
    }
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t above = row[j];
            size_t substitution = diagonal + (Folded(a[i - 1]) == Folded(b[j - 1]) ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
            diagonal = above;
        }
    }
    return row[b.size()];
}

bool ContainsFolded(const std::string& text, const std::string& part)
{
    if (part.size() < MIN_CONTAINED_LENGTH || part.size() > text.size()) {
        return false;
    }
    auto found = std::search(text.begin(), text.end(), part.begin(), part.end(),
                             [](char x, char y) { return Folded(x) == Folded(y); });
    return found != text.end();
}

// How near `typed` is to the candidate name `known`.
size_t NameDistance(const std::string& typed, const std::string& known)
{
    size_t distance = EditDistance(typed, known);
    if (ContainsFolded(known, typed)) {
        distance = std::min(distance, CONTAINED_DISTANCE);
    }
    return distance;
}

// Distances up to this count as near for a name of `length` characters.
size_t NearLimit(size_t length)
{
    return std::max<size_t>(2, length / 4);
}

// The candidates nearest to `name`, best first, and how many there were.
void FindCandidates(const KernelCatalog& catalog, const std::string& name,
                    KernelNameResolution& resolution)
{
    std::vector<std::pair<size_t, std::string>> near;
    size_t colon = name.find(':');
    if (colon != std::string::npos) {
        std::string system = name.substr(0, colon);
        std::string event = name.substr(colon + 1);
        size_t limit = NearLimit(system.size() + event.size());
        for (const KernelEventName& known : catalog.events) {
            size_t systemDistance =
                std::min(EditDistance(system, known.system), MAX_SYSTEM_DISTANCE);
            size_t distance = NameDistance(event, known.event) + systemDistance;
            if (distance <= limit) {
                near.emplace_back(distance, FullKernelEventName(known));
            }
        }
    } else {
        size_t limit = NearLimit(name.size());
        std::string lastSystem;
        for (const KernelEventName& known : catalog.events) {
            if (known.system != lastSystem) {
                lastSystem = known.system;
                size_t distance = NameDistance(name, known.system);
                if (distance <= limit) {
                    near.emplace_back(distance, known.system);
                }
            }
            size_t distance = NameDistance(name, known.event);
            if (distance <= limit) {
                near.emplace_back(distance, FullKernelEventName(known));
            }
        }
    }
    std::sort(near.begin(), near.end());
    resolution.candidateCount = near.size();
    for (size_t i = 0; i < near.size() && i < KERNEL_CANDIDATES_SHOWN; i++) {
        resolution.candidates.push_back(near[i].second);
    }
}

// The events whose name is `event`, exactly or, when none is, with case ignored.
std::vector<const KernelEventName*> EventsNamed(const KernelCatalog& catalog,
                                                const std::string& event)
{
    std::vector<const KernelEventName*> exact;
    std::vector<const KernelEventName*> folded;
    for (const KernelEventName& known : catalog.events) {
        if (known.event == event) {
            exact.push_back(&known);
        } else if (EqualFolded(known.event, event)) {
            folded.push_back(&known);
        }
    }
    return exact.empty() ? folded : exact;
}

// The system named `system`, exactly or, when none is, with case ignored; "" for none.
std::string SystemNamed(const KernelCatalog& catalog, const std::string& system)
{
    std::string folded;
    for (const KernelEventName& known : catalog.events) {
        if (known.system == system) {
            return known.system;
        }
        if (folded.empty() && EqualFolded(known.system, system)) {
            folded = known.system;
        }
    }
    return folded;
}

void ResolveFullName(const KernelCatalog& catalog, const std::string& name,
                     KernelNameResolution& resolution)
{
    size_t colon = name.find(':');
    std::string system = name.substr(0, colon);
    std::string event = name.substr(colon + 1);
    const KernelEventName* folded = nullptr;
    for (const KernelEventName& known : catalog.events) {
        if (known.system == system && known.event == event) {
            folded = &known;
            break;
        }
        if (folded == nullptr && EqualFolded(known.system, system) &&
            EqualFolded(known.event, event)) {
            folded = &known;
        }
    }
    if (folded != nullptr) {
        resolution.match = KERNEL_NAME_EVENT;
        resolution.resolved = FullKernelEventName(*folded);
        return;
    }
    FindCandidates(catalog, name, resolution);
}

void ResolveShortName(const KernelCatalog& catalog, const std::string& name,
                      KernelNameResolution& resolution)
{
    std::string system = SystemNamed(catalog, name);
    if (!system.empty()) {
        resolution.match = KERNEL_NAME_SYSTEM;
        resolution.resolved = system;
        return;
    }
    std::vector<const KernelEventName*> named = EventsNamed(catalog, name);
    if (named.size() == 1) {
        resolution.match = KERNEL_NAME_EVENT;
        resolution.resolved = FullKernelEventName(*named[0]);
        return;
    }
    if (named.size() > 1) {
        resolution.match = KERNEL_NAME_AMBIGUOUS;
        resolution.candidateCount = named.size();
        for (size_t i = 0; i < named.size() && i < KERNEL_CANDIDATES_SHOWN; i++) {
            resolution.candidates.push_back(FullKernelEventName(*named[i]));
        }
        return;
    }
    FindCandidates(catalog, name, resolution);
}

// "a, b and 3 more".
std::string CandidateList(const KernelNameResolution& resolution)
{
    std::string list;
    for (size_t i = 0; i < resolution.candidates.size(); i++) {
        list += (i == 0 ? "" : ", ") + resolution.candidates[i];
    }
    if (resolution.candidateCount > resolution.candidates.size()) {
        list += " and " + std::to_string(resolution.candidateCount -
                                         resolution.candidates.size()) + " more";
    }
    return list;
}

} // namespace

std::string FullKernelEventName(const KernelEventName& event)
{
    return event.system + ":" + event.event;
}

KernelNameResolution ResolveKernelEventName(const KernelCatalog& catalog, const std::string& name)
{
    KernelNameResolution resolution{KERNEL_NAME_UNKNOWN, std::string(), {}, 0};
    if (name.find(':') != std::string::npos) {
        ResolveFullName(catalog, name, resolution);
    } else {
        ResolveShortName(catalog, name, resolution);
    }
    return resolution;
}

std::string DescribeUnresolvedName(const std::string& name,
                                   const KernelNameResolution& resolution)
{
    const std::string seeList = " (see 'keltrace list')";
    if (resolution.match == KERNEL_NAME_AMBIGUOUS) {
        return "kernel event '" + name + "' is in more than one system: " +
               CandidateList(resolution) + "; name it as SYSTEM:EVENT" + seeList;
    }
    std::string what = name.find(':') != std::string::npos ? "no kernel event '"
                                                           : "no kernel event or system '";
    if (resolution.candidates.empty()) {
        return what + name + "', nor one near it" + seeList;
    }
    return what + name + "'; the nearest: " + CandidateList(resolution) + seeList;
}

std::vector<KernelEventName> KernelEventsOf(const KernelCatalog& catalog,
                                            const std::string& resolved)
{
    std::vector<KernelEventName> events;
    size_t colon = resolved.find(':');
    for (const KernelEventName& known : catalog.events) {
        if (colon == std::string::npos ? known.system == resolved
                                       : FullKernelEventName(known) == resolved) {
            events.push_back(known);
        }
    }
    return events;
}

bool MatchesKernelPattern(const KernelEventName& event, const char* pattern)
{
    if (strchr(pattern, ':') != nullptr) {
        return fnmatch(pattern, FullKernelEventName(event).c_str(), FNM_CASEFOLD) == 0;
    }
    return fnmatch(pattern, event.event.c_str(), FNM_CASEFOLD) == 0 ||
           fnmatch(pattern, event.system.c_str(), FNM_CASEFOLD) == 0;
}
