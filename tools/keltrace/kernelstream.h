// The stream of keltrace kernel's records into the system trace buffer. Every write of the run
// goes through it, one at a time, so that it knows where in the trace each record lands and
// puts the records that make pages readable where they are needed:
//
// - a context group (the page format, the clock, and the formats and names of the event types
//   and processes of the pages since the group before) at the start; then, while the records
//   go into the trace blocks, one in every block that holds a page (right behind the page that
//   begins the block, in the same write, or before the first page of a block that another
//   writer began), so that every trace block can be formatted alone; while they go into the
//   STDA, again before the next page once KERNEL_CONTEXT_REPEAT_BYTES of records followed the
//   last group (at most half the STDA; and never less than KERNEL_CONTEXT_SHARE times the last
//   group's bytes, so that groups stay a small part of the trace), so that every STDA copy of
//   that length or more can be formatted alone;
// - the format or name of an event type or process that no group since the one before the last
//   carried, right before the first page that holds it;
// - a read mark once every CPU's ring buffer has been read up to a later time.
#pragma once

#include "tools/keltrace/kernelbatch.h"
#include "tools/keltrace/kernelclock.h"
#include "tools/keltrace/kernelformats.h"
#include "tools/keltrace/kernelinstance.h"
#include "tools/keltrace/kernelnames.h"
#include "tracefacility/facility.h"

#include <cstdint>
#include <pthread.h>
#include <vector>

constexpr uint64_t KERNEL_CONTEXT_REPEAT_BYTES = 32768;
constexpr uint64_t KERNEL_CONTEXT_SHARE = 16;
// A read mark is written once the time every CPU was read up to moved on by this much.
constexpr uint64_t KERNEL_READ_MARK_STEP_NS = 10000000;

// What the stream knows and has written.
struct KernelStream {
    pthread_mutex_t lock;            // held for each write and everything below
    bool lockMade;
    // Where records land: bytes handed to the facility so far (refused ones too).
    uint64_t bytesWritten;
    uint64_t limit;                  // a write is at most this many bytes (a batch's limit)
    // The context groups.
    bool grouped;                    // a group has been written
    uint64_t groupAt;                // bytesWritten where the last group began
    uint64_t groupBytes;             // its bytes
    // Where the stream's last write went (the facility's note, FacilityWritePlace), and the
    // block that holds the last group whole, by its first record's sequence number.
    FacilityWritePlace place;
    bool placeKnown;                 // the last write was taken
    bool groupBlockKnown;
    uint64_t groupBlock;
    std::vector<uint8_t> staging;    // a page and the group behind it, for one write
    std::vector<uint32_t> gatheredPids; // processes to be named before the pages of a write
    size_t gatheredBytes;            // the bytes of their names records
    uint64_t repeatBytes;            // KERNEL_CONTEXT_REPEAT_BYTES or half the STDA
    uint32_t window;                 // the stretch since the last group, from 2
    std::vector<uint32_t> typeWindow; // by event id: the window it was last seen in (0: never)
    std::vector<uint32_t> pidWindow;  // by pid: the same
    std::vector<uint16_t> windowTypes; // the types and processes seen in this window
    std::vector<uint32_t> windowPids;
    std::vector<uint32_t> uncoveredPids; // a page's processes that need their names before it
    std::vector<uint8_t> context;    // context records being built
    bool namesMissed;                // a process was met that the name tables do not name
    std::vector<uint8_t> pidNameMissed; // by pid: 1 once the tables did not name it
    std::vector<uint32_t> missedPids;   // those pids since the tables were last read
    // What the context is made of.
    KernelInstance* instance;
    KernelFormats* formats;
    KernelNames* names;
    KernelClock* clock;
    // Read marks: how far each reader has read its CPU's ring buffer, in the trace clock.
    std::vector<uint64_t> readUpTo;
    uint64_t markedUpTo;             // the last read mark written; 0 before the first
    // What became of the records.
    uint64_t recordsWritten;         // records the system trace buffer took
    uint64_t recordsNotWritten;      // records it refused
    FacilityResult firstRefusal;     // why the first of them was refused
    int firstRefusalErrno;
    uint64_t contextRecords;         // formats, page formats, clocks and names written
};

// Makes the stream for a buffer of `stdaSize` bytes, the context taken from the concerns given
// (the readers, opened next, take their places for the read marks); 0, or KELTRACE_FAILED once
// its one line has been printed.
int OpenKernelStream(KernelStream& stream, uint32_t stdaSize, KernelInstance& instance,
                     KernelFormats& formats, KernelNames& names, KernelClock& clock);

// Releases the stream (its counts stay); safe on a stream half opened and more than once.
void CloseKernelStream(KernelStream& stream);

// Writes the batch through `attachment`, with the context its pages need before them, and
// empties it. Called by any thread.
void WriteKernelBatch(KernelStream& stream, FacilityAttachment& attachment, KernelBatch& batch);

// Reads the kernel's name tables afresh, away from the stream's lock, and takes them under it:
// saved_cmdlines when a process was met that it did not name or when `always`, and saved_tgids
// with it when `withThreadGroups`; then writes through `attachment` the names of the processes that
// were not named when their pages were written (a short-lived process may not be met again),
// and of those met since the last group whose line changed (a pid given to a new process).
// Called by the main thread now and then.
void RenewKernelStreamNames(KernelStream& stream, FacilityAttachment& attachment, bool always,
                            bool withThreadGroups);

// Writes a loss record: `lost` events that CPU `cpu`'s ring buffer lost (major 1).
void WriteKernelLoss(KernelStream& stream, FacilityAttachment& attachment, uint16_t cpu,
                     uint64_t lost);

// Notes that reader `reader` has read its CPU up to `traceTime` and everything read before is
// written; writes a read mark when every reader is now further than the last mark says by
// KERNEL_READ_MARK_STEP_NS, or when `final` (the run's last, once all are done).
void NoteKernelReadUpTo(KernelStream& stream, FacilityAttachment& attachment, size_t reader,
                        uint64_t traceTime, bool final);

// Loss records are of this source: major 1 = the kernel's ring buffer, minor = the CPU.
constexpr uint16_t KERNEL_LOSS_MAJOR = 1;
