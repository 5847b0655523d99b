// The synchronous reader: one process per machine that the facility hands trace blocks to.
//
// Registering binds the abstract unix socket SYNCHRONOUS_READER_NAME, which only one process
// can hold and which goes with its process, also when it is killed; so the registration needs
// no system trace buffer. Once a buffer is defined, the reader is also recorded in it
// (layout.h), which tells writers that it is alive: from then on they fill trace blocks instead
// of the STDA, and the records the STDA gathered since its last copy are moved into the blocks
// ahead of them. In a defined buffer the record decides: a name held by another socket (any
// user can bind one) does not keep a reader out of a buffer that has none. Writers wake a
// waiting reader through a futex word in the buffer; the socket is never read.
//
//     SynchronousReader reader{};
//     RegisterSynchronousReader(reader);
//     for (;;) TakeTraceBlock(reader, buffer, sizeof buffer, wakeDescriptor, false);
#pragma once

#include "tracefacility/facility.h"

#include <cstddef>
#include <sys/types.h>

// The socket name, starting with a zero byte (Linux's abstract namespace); its length counts
// the zero.
#define SYNCHRONOUS_READER_NAME "\0kelvard-synchronous-reader"
constexpr size_t SYNCHRONOUS_READER_NAME_LENGTH = sizeof(SYNCHRONOUS_READER_NAME) - 1;

// A process's registration. A zero-initialised record is an unregistered one.
struct SynchronousReader {
    bool registered;               // the registration stands: by the name, the record, or both
    bool holdsName;                // `socket` is bound to the name
    int socket;                    // the bound socket, when holdsName
    pid_t owner;                   // the process that registered (a forked child is not it)
    bool holdsReaderRecord;        // the buffer of `attachment` records this thread as reader
    FacilityAttachment attachment; // the system trace buffer it reads
    // The pace of its takes (deliver.cpp): it has taken a block and goes on while there are
    // complete ones; once it has taken them all, it holds off from holdSince (CLOCK_MONOTONIC,
    // 0 = no hold) until enough are complete again or the hold is over.
    bool draining;
    uint64_t holdSince;
    // A stop has completed the filling block: the blocks up to it are the stop's to deliver.
    bool stopSealed;
};

// Registers the calling process; FACILITY_READER_BUSY when another live reader is recorded in
// the buffer defined now, or, without a buffer it may use, when another socket holds the name.
// Registering again is FACILITY_OK. The thread that registers is the one that takes the
// blocks, and the registration lasts while it lives.
FacilityResult RegisterSynchronousReader(SynchronousReader& reader);

// True when `reader` is registered by the calling process (a forked child inherits the record
// but not the registration).
bool IsSynchronousReaderRegistered(const SynchronousReader& reader);

// Delivers the next complete trace block into `destination`, waiting without polling until
// there is one: a block is complete when the next record does not fit or when the flush period
// has passed since its first record. The wait ends early when `wakeDescriptor` (-1: none)
// becomes readable or a signal handler runs; then, and when `interrupted` is set, the block in
// progress is completed and delivered at once, even one without records. The block's checksum,
// number and lost mark are set as it is handed over. A complete block whose header in shared
// memory does not fit its place is dropped unread, its records counted as lost (reported with
// the next block delivered), and delivery goes on. FACILITY_NOT_DEFINED when no system trace
// buffer is defined (at once); FACILITY_NO_ROOM when the block is longer than destinationSize
// (it stays); FACILITY_LOCK_HELD when the buffer's lock stays held (lock.h): `wakeDescriptor`
// also ends that wait. Once it has taken every complete block, a later call waits until a
// few are complete again (a quarter of the ring, at most 16) before it delivers the next,
// but never longer than the flush period or 20 ms, and not at all when a stop is asked for:
// one wake of the reader then serves several blocks. The first call with a stop (a readable
// `wakeDescriptor` or `interrupted`) also completes the block in progress when complete ones
// wait before it: delivered oldest first, the one with TRACE_BLOCK_FLAG_INTERRUPTED is then
// the last that the stop needs to take.
FacilityResult TakeTraceBlock(SynchronousReader& reader, void* destination,
                              size_t destinationSize, int wakeDescriptor, bool interrupted);

// Ends the registration: clears its record in the buffer, detaches and closes the socket. The
// process end does the same; the spooler leaves it to that.
FacilityResult EndSynchronousReader(SynchronousReader& reader);
