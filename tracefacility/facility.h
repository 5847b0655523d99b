// The system trace facility: the part that the kernel plays. One system trace buffer per
// machine lives in a shared-memory object; writers append records to its trace area, and a
// reader (the spooler) copies the area and resets it in one step. Plain functions over a
// plain record; results are FacilityResult codes, never errno.
#pragma once

#include "kerneltrace/stda.h"
#include "tracefacility/record.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// The shared-memory object of the system trace buffer.
#define SYSTEM_TRACE_BUFFER_NAME "/kelvard-system-trace"

constexpr uint32_t FACILITY_MIN_STDA_SIZE = 16384;
constexpr uint32_t FACILITY_DEFAULT_STDA_SIZE = STDA_MAX_SIZE;

enum FacilityResult {
    FACILITY_OK = 0,
    FACILITY_NOT_DEFINED,     // no system trace buffer is defined
    FACILITY_ALREADY_DEFINED, // keltrace on while one is defined
    FACILITY_ACCESS_DENIED,   // the caller may not use it
    FACILITY_BAD_ARGUMENT,    // a size, group or record outside the limits
    FACILITY_CORRUPT,         // shared memory that breaks the layout; nothing was read past it
    FACILITY_NO_ROOM,         // the caller's buffer is smaller than the STDA
    FACILITY_SYSTEM_ERROR,    // a system call failed (errno in the attachment's lastErrno)
};

// This process's view of the system trace buffer. A zero-initialised record is a valid,
// detached one: the calls below attach it when they need to.
struct FacilityAttachment {
    void* mapping;       // the mapped object, or null when not attached
    size_t mappingSize;  // bytes mapped
    int lastErrno;       // errno of the last FACILITY_SYSTEM_ERROR
    uid_t owner;         // owner, group and permission bits of the object when it was attached
    gid_t group;
    uint32_t mode;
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
};

// Defines the system trace buffer with an STDA of stdaSize bytes (16384 ... 64548), owned by
// the caller, mode 0600, or 0660 with the group `groupName` (null for none).
FacilityResult DefineTraceBuffer(uint32_t stdaSize, const char* groupName, int* errnoOut);

// Removes the system trace buffer; attached readers and writers see it gone at their next call.
FacilityResult RemoveTraceBuffer(int* errnoOut);

// Maps the system trace buffer into this process, read and write, after checking that the
// object is one the facility defined (an attached record is first detached).
FacilityResult AttachTraceBuffer(FacilityAttachment& attachment);

// Unmaps it.
void DetachTraceBuffer(FacilityAttachment& attachment);

// Appends one record (kind, codes and payload; the facility adds the sequence number, time,
// CPU, process and thread), wrapping over the oldest records when the area is full. A payload
// over TRACE_RECORD_MAX_PAYLOAD is FACILITY_BAD_ARGUMENT. Shared offsets found broken are
// repaired (the area reset, its records counted as overwritten), never written through. Writes
// through a fresh attachment after the buffer was removed and defined again.
FacilityResult WriteTraceRecord(FacilityAttachment& attachment, uint8_t kind, uint16_t major,
                                uint16_t minor, const void* payload, size_t payloadSize);

// Copies the STDA into `destination` (at least the STDA's size) atomically with respect to
// writers, resets the area, and stamps the copy's checksum. Each copy holds exactly the records
// written since the previous copy. The offsets are checked before anything is copied: broken
// ones give FACILITY_CORRUPT with the destination untouched, and the area is reset, its records
// counted as overwritten, so that the next copy succeeds. A buffer found removed gives
// FACILITY_NOT_DEFINED once and detaches; the next call attaches whatever is defined then.
FacilityResult CopyTraceArea(FacilityAttachment& attachment, void* destination,
                             size_t destinationSize);

// Reads the counters without changing anything (follows a new definition like a write).
FacilityResult ReadTraceBufferStatus(FacilityAttachment& attachment, FacilityStatus& status);

// CRC-32C (Castagnoli) of `size` bytes, continuing from `crc` (0 to start).
uint32_t Crc32c(uint32_t crc, const void* data, size_t size);

// True when an STDA copy of `copySize` bytes carries the checksum of its bytes 0 ... end.
bool IsStdaChecksumValid(const void* copy, size_t copySize);
