/*
 * Checks a parsed timeline in one pass over its events and a second over what that pass gathered.
 * The first sorts events by phase: metadata fills the name tables, slices go to their lane, and
 * slices and instants note the task they sit on. Names and overlaps are checked only after the
 * last event, so a name may come behind the events that need it and slices may come in any order.
 * Problems are collected as text, not thrown, and ProblemText joins them for a test's message.
 */
#include "tests/tools/kelfmt/timelinecheck.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

using nlohmann::json;

namespace {

bool IsUnsigned(const json& event, const char* key)
{
    // The key is looked for first because operator[] on a const object must not be given a missing
    // one. A negative number or a fraction fails the type test.
    return event.contains(key) && event[key].is_number_unsigned();
}

} // namespace

TimelineFacts CheckTimeline(const json& document)
{
    TimelineFacts facts{};
    auto problem = [&](size_t index, const std::string& what) {
        // Only the first 20 problems are kept, so that one repeated mistake does not flood the
        // message; counting and checking go on.
        if (facts.problems.size() < 20) {
            facts.problems.push_back("event " + std::to_string(index) + ": " + what);
        }
    };
    if (!document.is_object() || !document.contains("traceEvents") ||
        !document["traceEvents"].is_array()) {
        facts.problems.push_back("no traceEvents array");
        return facts;
    }
    // Threads are looked up by pid and tid together, so the same tid under another pid needs a
    // name of its own.
    std::map<std::pair<uint64_t, uint64_t>, std::string> threadNames;
    std::map<uint64_t, std::string> processNames;
    std::set<std::pair<uint64_t, uint64_t>> tasksUsed;
    std::map<uint64_t, std::vector<std::pair<double, double>>> lanes; // tid: (ts, end)
    const json& events = document["traceEvents"];
    for (size_t i = 0; i < events.size(); i++) {
        const json& event = events[i];
        if (!event.is_object() || !event.contains("name") || !event["name"].is_string() ||
            !event.contains("ph") || !event["ph"].is_string() || !IsUnsigned(event, "pid") ||
            !IsUnsigned(event, "tid")) {
            problem(i, "without name, ph, pid or tid: " + event.dump());
            continue;
        }
        std::string phase = event["ph"];
        uint64_t pid = event["pid"];
        uint64_t tid = event["tid"];
        if (phase == "M") {
            facts.metadata++;
            std::string what = event["name"];
            if (!event.contains("args") || !event["args"].contains("name") ||
                !event["args"]["name"].is_string()) {
                // A thread_sort_index carries no name and is accepted without one; it still counts
                // as metadata.
                if (what != "thread_sort_index") {
                    problem(i, "metadata without args.name");
                }
                continue;
            }
            if (what == "thread_name") {
                threadNames[{pid, tid}] = event["args"]["name"];
            } else if (what == "process_name") {
                processNames[pid] = event["args"]["name"];
            } else {
                problem(i, "metadata " + what);
            }
            continue;
        }
        if (!event.contains("ts") || !event["ts"].is_number() || event["ts"].get<double>() < 0) {
            problem(i, "without ts");
            continue;
        }
        double ts = event["ts"];
        if (phase == "X") {
            // Lane tids begin at LANE_PID + 1, so CPU 0 is tid 1073741825. Refusing smaller ones
            // here keeps the subtraction below from wrapping round.
            if (pid != LANE_PID || tid <= LANE_PID || !event.contains("dur") ||
                !event["dur"].is_number() || event["dur"].get<double>() < 0) {
                problem(i, "slice off the lanes or without dur: " + event.dump());
                continue;
            }
            double dur = event["dur"];
            lanes[tid].push_back({ts, ts + dur});
            // UINT32_MAX marks a slice whose args give no unsigned tid; that alone is not reported
            // as a problem.
            uint32_t task = event.contains("args") && IsUnsigned(event["args"], "tid")
                                ? event["args"]["tid"].get<uint32_t>()
                                : UINT32_MAX;
            facts.slices.push_back(TimelineSlice{static_cast<uint16_t>(tid - LANE_PID - 1),
                                                 event["name"], ts, dur, task});
            tasksUsed.insert({pid, tid});
            continue;
        }
        if (phase != "i") {
            problem(i, "phase " + phase);
            continue;
        }
        if (event.value("s", "") == "g") {
            continue; // a loss: global, on no task
        }
        facts.instants++;
        if (pid == LANE_PID) {
            problem(i, "an instant on a lane");
        }
        // An instant wrongly put on a lane is noted here as well, so its thread and process names
        // are still checked.
        tasksUsed.insert({pid, tid});
    }
    for (const auto& task : tasksUsed) {
        if (threadNames.count(task) == 0) {
            // The index events.size(), one past the last event, marks a problem that belongs to no
            // single event.
            problem(events.size(), "task " + std::to_string(task.first) + "/" +
                                       std::to_string(task.second) + " has no thread_name");
        }
        if (processNames.count(task.first) == 0) {
            problem(events.size(), "process " + std::to_string(task.first) +
                                       " has no process_name");
        }
        if (task.first == LANE_PID) {
            // The CPU number is worked back from the tid: 1073741827 must be named "CPU 2".
            std::string want = "CPU " + std::to_string(task.second - LANE_PID - 1);
            if (threadNames[task] != want) {
                problem(events.size(), "lane named " + threadNames[task] + ", not " + want);
            }
        }
    }
    for (auto& lane : lanes) {
        // Pairs sort by beginning, then by end, so an empty slice comes ahead of a longer one that
        // begins with it and does not count as an overlap. Once sorted, comparing neighbours is
        // enough to find whether a lane has an overlap.
        std::sort(lane.second.begin(), lane.second.end());
        for (size_t i = 1; i < lane.second.size(); i++) {
            // As a viewer finds them: the end is ts + dur in doubles, and one that passes the
            // next beginning by the least bit nests that slice inside it.
            if (lane.second[i].first < lane.second[i - 1].second) {
                problem(events.size(), "slices overlap on lane " + std::to_string(lane.first) +
                                           " at " + std::to_string(lane.second[i].first));
            }
        }
    }
    return facts;
}

std::string ProblemText(const TimelineFacts& facts)
{
    // The text stays empty for a sound document.
    std::string text;
    for (const std::string& line : facts.problems) {
        text += line + "\n";
    }
    return text;
}
