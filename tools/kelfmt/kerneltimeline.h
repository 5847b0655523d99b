// --json of kernel page events as a timeline: each event on its own task (pid the thread
// group, tid the thread) at its own time, named by its event ("sched_switch"); the tasks named
// by metadata events ("process_name", "thread_name") the first time they are met and again
// when their name changes. sched_switch events become, for each CPU, a lane of complete events
// ("ph":"X"), one for each stretch a task ran between two switches, named after the task. The
// lanes are threads of a process of their own (TIMELINE_LANE_PID, beyond any Linux pid), one
// thread TIMELINE_LANE_PID + 1 + cpu for each CPU, named "CPU n". A stretch is written only
// where the switch that ends it comes from the task the one before switched to, with no loss
// on the CPU between them.
//
// The output is written as the events come: what is kept is one "running since" state for
// each CPU and the names already written.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct FormatRun;
struct KernelEvent;
struct KernelFormat;
struct KernelNameSlot;
struct OutputSink;

constexpr uint32_t TIMELINE_LANE_PID = 1u << 30;

// Tasks whose written name is kept at most; the metadata of tasks beyond them is written with
// each of their events (a hostile file could name a new pid in every event).
constexpr size_t TIMELINE_NAMES_MAX = 1u << 18;

// One CPU's lane.
struct TimelineLane {
    bool named;          // its "CPU n" metadata was written
    bool running;        // a switch told who runs: the fields below hold
    uint64_t since;      // when the task began to run, nanoseconds since 1970
    uint32_t tid;        // the task
    uint8_t commLength;
    char comm[16];
    uint64_t lastTime;   // the latest event time met on the CPU
    uint64_t slicesEnd;  // where the latest slice written ends: the next may not begin before
    uint8_t sliceHeadLength; // 0 until sliceHead is made
    char sliceHead[72];  // what its slices have between their name and their time
};

// Where sched_switch keeps the fields a lane needs, in the format met last.
struct SwitchFields {
    const KernelFormat* format; // null: not looked up yet
    bool usable;                // the format has all four, of sizes that can be read
    uint32_t prevCommOffset, prevCommSize, prevPidOffset, prevPidSize;
    uint32_t nextCommOffset, nextCommSize, nextPidOffset, nextPidSize;
};

struct KernelTimeline {
    std::vector<TimelineLane> lanes;                        // by CPU, as far as events came
    std::unordered_map<uint32_t, std::string> threadNames;  // tid: the name written
    std::unordered_map<uint32_t, std::string> processNames; // pid: the name written
    SwitchFields switchFields;
    bool processNamed;                                      // "CPUs" written
};

// A kernel page event in the timeline; `format` may be null, `slot` is the names' slot of its
// pid (null when there is none). `data` and `size` are the event's data.
void PutKernelTimelineEvent(FormatRun& run, const KernelEvent& kernel,
                            const KernelFormat* format, const KernelNameSlot* slot,
                            const uint8_t* data, uint32_t size, const struct EventRecord& record);

// Events of the CPU were missed: the task running is not known until its next switch.
void BreakKernelTimelineLane(FormatRun& run, uint16_t cpu);

// Ends the stretches still running at the latest event of their CPU.
void EndKernelTimeline(FormatRun& run);
