// --trace-dat FILE: the run writes the kernel pages of its inputs into a trace-cmd data file
// in place of showing events. Each page that passed the reading side's checks goes in as the
// kernel wrote it (a page cut to fit its record with its commit word set to the whole entries
// it holds); the header carries the page layout, the event formats the run took, the process
// names, the trace clock and its offset to the wall clock. What the file cannot hold (user,
// generated and loss records, kernel events not in pages, refused pages) is counted in the
// summary as left out. trace-cmd and KernelShark print the events of the file unchecked, so a
// page goes in only when every event of it passes the checks kelfmt's lines print it by.
#pragma once

#include "tools/kelfmt/kernelpages.h"
#include "tools/kelfmt/tracedat.h"

#include <cstdint>
#include <map>
#include <vector>

struct EventRecord;
struct FormatRun;
struct KernelPageFacts;

struct TraceDatRun {
    TraceDatWriter writer;
    bool open;                    // the writer holds the files
    bool made;                    // the file was made
    OutputSink dropped;           // where the run's event lines go: nowhere
    uint64_t pagesWritten;
    uint64_t eventsWritten;
    std::vector<uint8_t> mended;  // a cut page with its commit word set to what it holds
    std::vector<uint8_t> walked;  // the page as its events are checked
    struct kbuffer* walker;       // walks it; null before the first page
    uint64_t unsafePages;         // pages left out: an event of them could not be shown safely
    // The name of each pid at its last event in the file, as kelfmt's lines name it there, at
    // most TRACE_DAT_NAMES_SHOWN of them; a slot without a name: it had none there.
    std::map<uint32_t, KernelNameSlot> namesShown;
};

constexpr size_t TRACE_DAT_NAMES_SHOWN = size_t(1) << 18;

// Opens the output named by the options; 0, or KELFMT_BAD_INPUT once its line was printed.
int BeginTraceDatOutput(FormatRun& run, TraceDatRun& traceDat);

// A page the checks passed, of the record `event`.
void TakeTraceDatPage(FormatRun& run, const EventRecord& event, const KernelPageFacts& facts);

// The name kelfmt's lines give `pid` at one of its events in the file (null: none). A trace-cmd
// file holds one name per pid; it gets the one of the pid's last event, not a name the input
// gives the pid later (a process that took the pid again and left no event).
void NoteTraceDatName(FormatRun& run, uint32_t pid, const KernelNameSlot* slot);

// Makes the file from what the run took, or removes it when the run stopped on bad input.
void EndTraceDatOutput(FormatRun& run);

// The summary's line of the file: what went into it and what was left out.
void PutTraceDatSummary(FormatRun& run);
