// What a timeline viewer needs of kelfmt's --json, checked on a parsed document: every event
// with a name, a phase, a pid and a tid; ts (and dur) numbers, which the tests compare with the
// events' own times; the complete events of sched_switch on the CPU lanes, one process of lanes
// with a "CPU n" thread for each, and no two slices of one lane overlapping; every task that
// events sit on named by "thread_name" and its process by "process_name".
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

// The pid of the process the CPU lanes are threads of.
constexpr uint32_t LANE_PID = 1u << 30;

struct TimelineSlice {
    uint16_t cpu;
    std::string name;
    double ts;  // microseconds
    double dur;
    uint32_t tid; // the task that ran
};

struct TimelineFacts {
    std::vector<std::string> problems; // empty when the document is sound
    std::vector<TimelineSlice> slices; // in the order written
    size_t instants;                   // events on tasks
    size_t metadata;
};

TimelineFacts CheckTimeline(const nlohmann::json& document);

// The problems one to a line, for a failure message.
std::string ProblemText(const TimelineFacts& facts);
