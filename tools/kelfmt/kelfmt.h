// kelfmt: shows the events of spool files and combined files. The command line is read once
// into a record; one run formats every input and returns the exit status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int KELFMT_OK = 0;          // every input was sound
constexpr int KELFMT_BAD_INPUT = 1;   // an input could not be read or held bad data
constexpr int KELFMT_USAGE_ERROR = 2; // the command line was wrong

// The command line, read once.
struct KelfmtOptions {
    bool help;                           // --help: print the help and exit
    bool json;                           // --json: Chrome trace-event JSON instead of lines
    bool keepGoing;                      // --keep-going: report bad data and read on
    bool stats;                          // --stats: per-event counts in the summary
    std::vector<std::string> eventNames; // --event: show only these names; empty for all
    std::vector<uint32_t> pids;          // --pid: show only these processes; empty for all
    bool sinceGiven;                     // --since was given
    uint64_t sinceNs;                    // --since: nanoseconds since 1970, UTC
    bool untilGiven;                     // --until was given
    uint64_t untilNs;                    // --until: nanoseconds since 1970, UTC
    std::vector<std::string> files;      // FILE...
    std::string traceDatPath = {};       // --trace-dat: the trace-cmd file to write; "" for none
    bool ftrace = false;                 // --ftrace: kernel events in the kernel's trace layout
};

// A file held in memory, for tests and fuzzing: formatted as the file `name` would be.
struct InputImage {
    const char* name;
    const uint8_t* bytes;
    size_t size;
};

struct OutputSink;

// Reads the command line into `options`: 0, or KELFMT_USAGE_ERROR once the one line saying
// what is wrong has been printed.
int ParseKelfmtOptions(int argc, char** argv, KelfmtOptions& options);

// Reads a --since or --until value: "YYYY-MM-DD[ HH:MM[:SS[.FRACTION]]]" in local time ('T'
// may stand for the blank), or seconds since 1970 such as 1798123767 or 1798123767.25.
bool ParseTimeArgument(const char* text, uint64_t* nanoseconds);

void PrintKelfmtHelp();

// Formats the files named in the options: events to `out`, failure lines and the summary to
// `err`. Returns KELFMT_OK or KELFMT_BAD_INPUT.
int RunKelfmt(const KelfmtOptions& options, OutputSink& out, OutputSink& err);

// The same for files held in memory; options.files is not looked at.
int RunKelfmtOnImages(const KelfmtOptions& options, const InputImage* images, size_t count,
                      OutputSink& out, OutputSink& err);
