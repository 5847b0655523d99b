// The system trace facility: the part that the kernel plays. One system trace buffer per
// machine lives in a shared-memory object; writers append records to its trace area, and a
// reader (the spooler) copies the area and resets it in one step. While a synchronous reader is
// registered (synchronousreader.h) the records go into a ring of trace blocks instead, which
// are handed to that reader. Plain functions over a plain record; results are FacilityResult
// codes, never errno.
#pragma once

#include "tracefile/record.h"
#include "tracefile/stda.h"
#include "tracefile/traceblock.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// The shared-memory object of the system trace buffer, and where the C library keeps it.
#define SYSTEM_TRACE_BUFFER_NAME "/kelvard-system-trace"
#define SYSTEM_TRACE_BUFFER_PATH "/dev/shm" SYSTEM_TRACE_BUFFER_NAME

constexpr uint32_t FACILITY_MIN_STDA_SIZE = 16384;
constexpr uint32_t FACILITY_DEFAULT_STDA_SIZE = STDA_MAX_SIZE;

// The ring of trace blocks, each TRACE_BLOCK_MAX_SIZE bytes, the most a trace block may hold.
constexpr uint32_t FACILITY_MIN_BLOCK_COUNT = 2;
constexpr uint32_t FACILITY_MAX_BLOCK_COUNT = 1024;
constexpr uint32_t FACILITY_DEFAULT_BLOCK_COUNT = 16;
constexpr uint32_t FACILITY_MIN_FLUSH_MS = 1;
constexpr uint32_t FACILITY_MAX_FLUSH_MS = 60000;
constexpr uint32_t FACILITY_DEFAULT_FLUSH_MS = 100;

enum FacilityResult {
    FACILITY_OK = 0,
    FACILITY_NOT_DEFINED,     // no system trace buffer is defined
    FACILITY_ALREADY_DEFINED, // keltrace on while one is defined
    FACILITY_ACCESS_DENIED,   // the caller may not use it
    FACILITY_BAD_ARGUMENT,    // a size, group or record outside the limits
    FACILITY_CORRUPT,         // shared memory that breaks the layout; nothing was read past it
    FACILITY_NO_ROOM,         // the caller's buffer is smaller than the STDA
    FACILITY_SYSTEM_ERROR,    // a system call failed (errno in the attachment's lastErrno)
    FACILITY_READER_BUSY,     // another process is the synchronous reader
    FACILITY_FOREIGN_BUFFER,  // the buffer belongs to a user this process does not trust
    FACILITY_LOCK_HELD,       // its lock stayed held past the bound, or a stop ended the wait
};

// How long a wait for the buffer's lock lasts while one holder keeps it. A holder that is
// gone is found after a short part of it (a slice of the wait) and its lock is taken over.
constexpr uint64_t FACILITY_LOCK_BOUND_MS = 1000;

// This process's view of the system trace buffer. A zero-initialised record is a valid,
// detached one: the calls below attach it when they need to.
//
// Trust: a process attaches only to a buffer of its own user or of root, or to one whose owner
// shared it with a group (mode 0660) that the process is a member of; a process of root only to
// root's own. Any other gives FACILITY_FOREIGN_BUFFER, with owner, group and mode filled in so
// that the caller can say whose it is.
// Where the last write through an attachment put its records, for a writer that places its
// records by the bounds of the trace blocks: set by every write that succeeds.
struct FacilityWritePlace {
    bool toBlocks;               // they went into the trace blocks (not into the area)
    uint64_t lastSequence;       // the sequence number of the write's last record
    uint64_t blockFirstSequence; // that of the first record of the block holding it
    uint32_t blockRoom;          // bytes left in that block behind it
};

struct FacilityAttachment {
    void* mapping;       // the mapped object, or null when not attached
    size_t mappingSize;  // bytes mapped
    int lastErrno;       // errno of the last FACILITY_SYSTEM_ERROR
    uid_t owner;         // owner, group and permission bits of the object when it was attached
    gid_t group;         // (or when it was refused as foreign)
    uint32_t mode;
    // Set by the caller and kept across attachments: a descriptor that becomes readable once
    // this process is asked to stop. A wait for the lock then ends early (FACILITY_LOCK_HELD).
    bool watchStop;
    int stopDescriptor;
    // Who held the lock when a wait for it gave FACILITY_LOCK_HELD.
    uint32_t lockHolder;        // its thread id: the process id of a single-threaded writer
    uint32_t lockHolderProcess; // its process, when /proc tells; otherwise lockHolder
    bool lockHolderStopped;     // it was stopped (Ctrl+Z, SIGSTOP, a debugger)
    uint64_t lockHeldMs;        // how long the wait saw it hold the lock
    // The geometry checked when it was attached; shared memory is never asked again.
    uint32_t stdaSize;      // bytes of STDA
    uint32_t ringOffset;    // offset of the ring of trace blocks in the object
    uint32_t blockSize;     // bytes per block
    uint32_t blockCount;    // blocks in the ring
    uint32_t flushPeriodMs; // a block with records is complete this long after its first
    // Thread ids in the buffer mean the same in this process: it is in the definer's PID
    // namespace (or that cannot be told). Otherwise no holder or reader is ever taken for gone.
    bool threadIdsShared;
    // The mapping is another attachment's (BorrowTraceBufferAttachment): a detach leaves it.
    bool mappingBorrowed;
    FacilityWritePlace lastWrite;
};

// What keltrace status shows.
struct FacilityStatus {
    uint32_t stdaSize;           // bytes of STDA, header and area
    uint16_t start;              // current offsets of the area
    uint16_t end;
    uint16_t nextWrite;
    uint64_t recordsWritten;     // since the buffer was defined
    uint64_t recordsOverwritten; // lost to wrapping (or repairs) since the buffer was defined
    uint64_t recordsCopied;      // handed over in copies since the buffer was defined
    uint32_t copies;             // copies handed over
    uid_t owner;                 // user who defined it
    gid_t group;                 // its group
    uint32_t mode;               // its permission bits
    uint16_t oldestRecord;       // where the oldest whole record in the area begins
    uint16_t wrapEnd;            // end of the records before the wrap; 0 when none are left
    uint16_t flags;              // STDA_FLAG_*
    uint32_t areaRecords;        // whole records in the area now
    uint32_t areaOverwritten;    // records overwritten since the previous copy
    uint32_t repairs;            // times a broken area was found and reset
    // Synchronous delivery. recordsWritten = recordsCopied + recordsOverwritten + areaRecords
    // + recordsDelivered + recordsDropped + recordsInBlocks.
    uint32_t readerPid;          // the registered synchronous reader; 0 = none
    bool readerWaiting;          // it waits for a block now
    uint32_t blockCount;         // blocks in the ring
    uint32_t blockSize;          // bytes per block, header included
    uint32_t flushPeriodMs;      // flush period
    uint32_t fillingBlock;       // index of the block being filled
    uint32_t fillingRecords;     // records in it
    uint32_t fillingBytes;       // bytes of it in use, header included
    uint32_t completeBlocks;     // complete blocks waiting for the reader
    uint64_t recordsInBlocks;    // records in the filling and the complete blocks
    uint64_t blocksDelivered;    // handed to readers since the buffer was defined
    uint64_t recordsDelivered;   // records in them
    uint64_t blocksDropped;      // complete blocks dropped because the reader fell behind
    uint64_t recordsDropped;     // records lost from the ring (dropped blocks, repairs)
    uint32_t ringRepairs;        // times the ring was found broken and emptied
};

// Defines the system trace buffer with an STDA of stdaSize bytes (16384 ... 64548), owned by
// the caller, mode 0600, or 0660 with the group `groupName` (null for none), and a ring of the
// default number of trace blocks and flush period.
FacilityResult DefineTraceBuffer(uint32_t stdaSize, const char* groupName, int* errnoOut);

// The same with a ring of blockCount (2 ... 1024) trace blocks and a flush period of
// flushPeriodMs (1 ... 60000) milliseconds.
FacilityResult DefineTraceBufferWithBlocks(uint32_t stdaSize, uint32_t blockCount,
                                           uint32_t flushPeriodMs, const char* groupName,
                                           int* errnoOut);

// Removes the system trace buffer whatever state its lock and offsets are in (only its owner or
// root may); attached readers and writers see it gone at their next call, and a wait for its
// lock or for a block ends.
FacilityResult RemoveTraceBuffer(int* errnoOut);

// Maps the system trace buffer into this process, read and write, after checking that it
// belongs to a user this process trusts (FACILITY_FOREIGN_BUFFER otherwise) and that the object
// is one the facility defined (an attached record is first detached).
FacilityResult AttachTraceBuffer(FacilityAttachment& attachment);

// Unmaps it (a borrowed mapping is only let go of).
void DetachTraceBuffer(FacilityAttachment& attachment);

// Attaches `borrower` to the mapping of `owner`, which is attached, with its checked geometry,
// so that the threads of a process that each write through an attachment of their own share
// one mapping: each mapping of the buffer has its own page tables, which every writer would
// otherwise fill page by page as its writes go round the ring. The owner must stay attached
// until every borrower is detached, so it is one that no write goes through (a write that finds
// the buffer removed detaches its attachment). A borrower that finds the buffer removed or
// redefined attaches anew, with a mapping of its own. The borrower's other fields (watchStop,
// stopDescriptor) stay as they are.
void BorrowTraceBufferAttachment(const FacilityAttachment& owner, FacilityAttachment& borrower);

// Every call below that takes the buffer's lock waits for it at most while one holder keeps it
// for FACILITY_LOCK_BOUND_MS, or, once the attachment's stop descriptor is readable, while a
// holder that is not stopped keeps it for a few milliseconds more; then it gives
// FACILITY_LOCK_HELD with the holder in the attachment and changes nothing. A holder that
// is gone (killed while it held the lock, or a lock word that names no thread) is noticed
// within a small part of the bound; its lock is taken over and what it left half done is
// recounted or repaired.

// Appends one record (kind, codes and payload; the facility adds the sequence number, time,
// CPU, process and thread), wrapping over the oldest records when the area is full. While a
// synchronous reader is registered and alive, the record goes into the filling trace block
// instead. A payload over TRACE_RECORD_MAX_PAYLOAD is FACILITY_BAD_ARGUMENT. Shared offsets
// found broken are repaired (the area or the ring emptied, its records counted as lost), never
// written through. Writes through a fresh attachment after the buffer was removed and defined
// again.
FacilityResult WriteTraceRecord(FacilityAttachment& attachment, uint8_t kind, uint16_t major,
                                uint16_t minor, const void* payload, size_t payloadSize);

// Appends the records that lie back to back in `records` (`length` bytes in all), each a
// TraceRecordHeader with size, kind, major and minor set, followed by its payload, under one
// hold of the buffer's lock and in their order, as WriteTraceRecord would one by one; the
// facility fills in the rest of each header. A batch whose sizes do not add up to `length`, or
// with a record outside TRACE_RECORD_HEADER_SIZE ... TRACE_RECORD_MAX_SIZE, is
// FACILITY_BAD_ARGUMENT and nothing of it is written.
FacilityResult WriteTraceRecords(FacilityAttachment& attachment, const uint8_t* records,
                                 size_t length);

// Copies the STDA into `destination` (at least the STDA's size) atomically with respect to
// writers, resets the area, and stamps the copy's checksum. Each copy holds exactly the records
// written since the previous copy. The offsets are checked before anything is copied: broken
// ones give FACILITY_CORRUPT with the destination untouched, and the area is reset, its records
// counted as overwritten, so that the next copy succeeds. A buffer found removed gives
// FACILITY_NOT_DEFINED once and detaches; the next call attaches whatever is defined then.
FacilityResult CopyTraceArea(FacilityAttachment& attachment, void* destination,
                             size_t destinationSize);

// The user who owns the system trace buffer's object, read from its directory entry without
// opening it, so that a user who may not use the buffer learns whose it is.
FacilityResult ReadTraceBufferOwner(uid_t* owner, int* errnoOut);

// Reads the counters without changing anything but a dead synchronous reader's registration,
// which it ends (follows a new definition like a write).
FacilityResult ReadTraceBufferStatus(FacilityAttachment& attachment, FacilityStatus& status);
