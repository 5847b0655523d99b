// A trace-cmd data file read back with libtracecmd's public reading API, event by event in the
// order it merges the CPUs, and kernel pages built or walked for the tests of the writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One event as libtracecmd gives it.
struct ReadBackEvent {
    int cpu;
    uint64_t time;     // nanoseconds, the file's offset added
    int pid;
    std::string comm;  // the file's name of pid
    std::string name;  // the event's name
    std::string info;  // its fields as libtraceevent prints them
    int64_t missed;    // events the kernel missed before it (-1: missed, not counted)
};

struct ReadBack {
    bool opened;                      // libtracecmd took the file
    int cpus;                         // CPUs the file describes
    std::vector<std::string> formats; // "system:name" of every event format it holds, sorted
    std::vector<ReadBackEvent> events;
};

ReadBack ReadTraceDat(const std::string& path);

// The page header layout of a 64-bit little-endian kernel with 4096-byte pages.
extern const char* const TEST_HEADER_PAGE;

// A page of the kernel's ring buffer layout, built entry by entry.
struct TestPage {
    std::vector<uint8_t> bytes; // header, then entries
};
// A page whose events are timed from `timestamp`; `missedFlags` sets bits 30 and 31.
TestPage NewTestPage(uint64_t timestamp);
// An event `delta` ns after the previous one (a time extend in front when it needs one), with
// data `data` (a multiple of 4 bytes, at most 112).
void AddTestEvent(TestPage& page, uint32_t delta, const std::vector<uint8_t>& data);
// The commit word set to the entries' bytes, and the missed flags (and count) when asked.
void SealTestPage(TestPage& page, bool missed, bool countStored, uint64_t count);

// The data of an event of the test format (ID 1200, "value=%u") of process `pid`.
std::vector<uint8_t> TickData(int32_t pid, uint32_t value);
extern const char* const TICK_FORMAT;
