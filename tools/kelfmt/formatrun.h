// What one run of kelfmt carries from input to output: the options, the two sinks, what went
// wrong so far and the counts the summary shows.
#pragma once

#include "tools/kelfmt/kelfmt.h"
#include "tools/kelfmt/kernelformats.h"
#include "tools/kelfmt/kernellinecache.h"
#include "tools/kelfmt/kernelpages.h"
#include "tools/kelfmt/kerneltimeline.h"
#include "tools/kelfmt/outputsink.h"
#include "tools/kelfmt/timetext.h"

#include <cstdint>
#include <map>
#include <vector>

struct InputFile;

// Record kinds 1 ... 4 are known; shownByKind has an entry for each (entry 0 unused).
constexpr int KIND_TABLE_SIZE = 5;

struct RunTotals {
    uint32_t files;                       // inputs named
    uint32_t unusedFiles;                 // inputs with length 0
    uint32_t badFiles;                    // inputs rejected: not opened, or a bad header
    uint64_t chunks;                      // sound chunks read
    uint64_t damagedChunks;               // chunks reported bad and skipped
    uint64_t eventsRead;                  // records of sound chunks
    uint64_t eventsShown;                 // of those, shown after the filters
    uint64_t lostOverwritten;             // STDA copies: overwritten before the copy
    uint64_t lostInBlocks;                // trace blocks marked lost: their recordsLost
    uint64_t lostInGaps;                  // sequence numbers missing beyond those two
    uint64_t lostBySources;               // counts of loss records (the sources' own losses)
    uint64_t restarts;                    // times the sequence numbers started again
    bool begun;                           // a chunk or record was read: beginsAt holds
    uint64_t beginsAt;                    // sequence number the stream begins with
    uint64_t damagedPayloads;             // generated events off their pattern, short losses
    uint64_t unknownKinds;                // records of kinds not known, skipped by their size
    uint64_t kernelFormats;               // kernel event format records (not shown)
    uint64_t shownByKind[KIND_TABLE_SIZE]; // events shown per kind
    std::map<uint32_t, uint64_t> userCodes; // --stats: user events shown per major << 16 | minor
    bool anyShown;                        // firstShown and lastShown hold times
    uint64_t firstShown;                  // earliest time of an event shown
    uint64_t lastShown;                   // latest time of an event shown
};

struct FormatRun {
    const KelfmtOptions* options;
    OutputSink* out;          // events, in lines or JSON
    OutputSink* err;          // failure lines and the summary
    bool badInput;            // bad input was found: the exit status is 1
    bool stopped;             // bad input without --keep-going, or output failed: read no more
    bool jsonEventWritten;    // --json: an event was written, so the next needs a comma
    TimeTextCache timeText;   // wall-clock text of the last second formatted
    KernelFormats kernelFormats; // the kernel event formats found in the inputs
    KernelPages kernelPages;     // the kernel pages waiting, and what reads them
    // The inputs, for a walk that takes every format they carry, and the first page format
    // and clock (kernelformatscan.h); null where there is none to walk. formatsWalked once it
    // was made.
    std::vector<InputFile>* formatInputs;
    const std::vector<bool>* formatInputsOpened;
    bool formatsWalked;
    KernelTimeline timeline = {}; // --json: the lanes of the CPUs and the names written
    KernelLineCache lineCache = {}; // the text output: pieces of kernel event lines written
    struct TraceDatRun* traceDat = nullptr; // --trace-dat: the file being made (tracedatrun.h)
    struct FtraceText* ftrace = nullptr;    // --ftrace: the counts and losses (ftracetext.h)
    RunTotals totals;
};
