// keltrace: defines, removes and shows the system trace buffer, and feeds it events. One
// routine per command; each returns the exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int KELTRACE_FAILED = 1;      // the command could not be done
constexpr int KELTRACE_USAGE_ERROR = 2; // the command line was wrong

enum KeltraceCommand {
    COMMAND_HELP,
    COMMAND_ON,
    COMMAND_OFF,
    COMMAND_STATUS,
    COMMAND_EMIT,
    COMMAND_GENERATE,
    COMMAND_KERNEL,
    COMMAND_LIST,
};

// The command line, read once.
struct KeltraceOptions {
    KeltraceCommand command;
    uint32_t stdaSize;     // on: --size
    uint32_t blockCount;   // on: --blocks
    uint32_t flushPeriodMs; // on: --flush-ms
    const char* groupName; // on: --group; null for none
    bool json;             // status: --json
    uint16_t major;        // emit: --major
    uint16_t minor;        // emit: --minor
    std::string text;      // emit: the words joined by single blanks
    uint64_t rate;         // generate: events per second; 0 = as fast as possible
    uint32_t payloadSize;  // generate: --size
    bool counted;          // generate: --count was given (otherwise --seconds)
    uint64_t count;        // generate: --count
    uint64_t durationNs;   // generate, kernel: --seconds, in nanoseconds
    bool timed;            // kernel: --seconds was given (otherwise until SIGINT or SIGTERM)
    std::vector<std::string> kernelEvents; // kernel: the -e values, SYSTEM:EVENT, SYSTEM or EVENT
    std::vector<std::string> kernelFilters; // kernel: the -f of each -e, by its index; "" for none
    std::vector<int32_t> kernelPids;        // kernel: the -P values
    bool followForks;                       // kernel: --follow-forks
    bool allProcesses;                      // kernel: --all-processes
    uint32_t bufferKb;                      // kernel: -b, KB per CPU; 0 keeps the kernel's size
    std::vector<std::string> commandWords;  // kernel: the command behind --, its arguments after
    const char* listPattern;                // list: -e; null for every event
    const char* formatEvent;                // list: --format; null for none
};

// Reads the command line into `options`: 0, or KELTRACE_USAGE_ERROR once the one line saying
// what is wrong has been printed.
int ParseKeltraceOptions(int argc, char** argv, KeltraceOptions& options);

void PrintKeltraceHelp();
int RunOn(const KeltraceOptions& options);
int RunOff();
int RunStatus(const KeltraceOptions& options);
int RunEmit(const KeltraceOptions& options);
int RunGenerate(const KeltraceOptions& options);
int RunKernel(const KeltraceOptions& options);
int RunList(const KeltraceOptions& options);
