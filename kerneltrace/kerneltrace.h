// The spooler's calls of the kernel trace service: four 16-bit entries, known by number.
// Codes are 16-bit; 0 is success.
#pragma once

#include "platform/os2def.h"
#include "tracefile/spoolheader.h"
#include "tracefile/stda.h"
#include "tracefile/traceblock.h"

// The segment that entry 119 copies into: a slot for the spool file header, then the largest
// STDA, so that the segment is written whole as an asynchronous spool file. It is also the
// most that a delivery of a trace block writes, wherever the control record sends it.
constexpr USHORT STDA_COPY_OFFSET = SPOOL_HEADER_SIZE;
constexpr USHORT STDA_COPY_LENGTH = STDA_MAX_SIZE;
constexpr USHORT LOCAL_TRACE_BUFFER_SIZE = STDA_COPY_OFFSET + STDA_COPY_LENGTH;
static_assert(LOCAL_TRACE_BUFFER_SIZE == 64574, "the local trace buffer is 64574 bytes");
static_assert(TRACE_BLOCK_MAX_SIZE <= LOCAL_TRACE_BUFFER_SIZE, "every trace block fits it");

// Entry 34: a new segment of `size` bytes (zeros), addressed by the selector returned.
APIRET16 TraceAllocSegment(USHORT size, PSEL selector, USHORT flags);

// Entry 39: frees a segment of entry 34.
APIRET16 TraceFreeSegment(SEL selector);

// Entry 119: with a length, copies the STDA to the 16:16 address `buffer` (at most `length`
// bytes) and resets the trace area, so that each copy holds the records written since the
// previous one. With length 0 (synchronous mode, after entry 190), `buffer` is the 16:16
// address of a TraceControlRecord (tracefile/traceblock.h): the call waits for the next
// complete trace block, copies it to the 16:16 address that words 2 and 6 of the record name
// (selector and offset; at most 64574 bytes, which the memory there must hold: a tiled object
// holds them across the end of a tile) and sets word 8 to 1; when no system trace buffer is
// defined it sets word 8 to 0 at once. A stop signal ends the wait at once: the block in progress is delivered, even one
// without records. In either form, while another process keeps the buffer's lock the call
// waits on (saying once on standard error who holds it) until it gets the lock or a stop
// comes; a stop then gives TRACE_LOCK_TIMEOUT. A buffer of a user this process does not trust
// is refused with TRACE_ACCESS_DENIED, and standard error says whose it is.
APIRET16 TraceCopy(ULONG buffer, USHORT length);

// After a stop, in synchronous mode: true while the facility still holds trace blocks that were
// complete when the stop came, or the block that the stop completed behind them, none of
// which the copies since the stop have delivered yet. False before a stop, and once the block
// that the stop completed has been delivered.
bool TraceStopBlocksPending();

// Entry 190: registers this process as the one synchronous reader (the spooler passes 18, 0,
// 0); the registration ends with the process. Non-zero when another process holds it.
APIRET16 TraceEnterSynchronousMode(USHORT function, USHORT reserved1, USHORT reserved2);

// Who owns the system trace buffer, as TraceQueryBuffer found it.
struct TraceBufferOwner {
    ULONG uid;     // the owner's user id; TRACE_OWNER_UNKNOWN when it could not be read
    CHAR name[64]; // the owner's user name; empty when the user database has none
};

constexpr ULONG TRACE_OWNER_UNKNOWN = 0xFFFFFFFF;

// Asks the facility, copying and changing nothing, whether a system trace buffer is defined
// that this process may use: 0 when so; TRACE_NOT_DEFINED when none is defined;
// TRACE_ACCESS_DENIED when this user may not use it; TRACE_INVALID_DATA when the object there
// is not one the facility made; TRACE_SYSTEM_FAILURE when the system would not say. When
// `owner` is not null it is filled with the object's owner whenever the object exists, and
// with TRACE_OWNER_UNKNOWN otherwise. A spooling run asks before it touches any spool file.
APIRET16 TraceQueryBuffer(TraceBufferOwner* owner);

// The arguments of entry 190.
constexpr USHORT TRACE_SYNCHRONOUS_FUNCTION = 18;

// Codes of entry 119 beyond those of the platform layer.
constexpr APIRET16 TRACE_NOT_DEFINED = 21;       // ERROR_NOT_READY: no system trace buffer
constexpr APIRET16 TRACE_ACCESS_DENIED = 5;      // ERROR_ACCESS_DENIED: may not read it, or it
                                                 // belongs to a user this one does not trust
constexpr APIRET16 TRACE_INVALID_DATA = 13;      // ERROR_INVALID_DATA: offsets out of bounds
constexpr APIRET16 TRACE_BUFFER_TOO_SMALL = 111; // ERROR_BUFFER_OVERFLOW
constexpr APIRET16 TRACE_SYSTEM_FAILURE = 31;    // ERROR_GEN_FAILURE
constexpr APIRET16 TRACE_NOT_SYNCHRONOUS = 1;    // ERROR_INVALID_FUNCTION: length 0 without 190
constexpr APIRET16 TRACE_LOCK_TIMEOUT = 121;     // ERROR_SEM_TIMEOUT: a stop came while the
                                                 // buffer's lock was held by another process

// Code of entry 190 (and of entry 119 in synchronous mode) when another process is the
// synchronous reader.
constexpr APIRET16 TRACE_SYNCHRONOUS_BUSY = 170; // ERROR_BUSY

// True when the STDA at `stda` (of `size` bytes available) keeps
// start <= next-write <= end < 64548, end >= 100, end < size and start + 5 <= end + 1: the
// spooler may then read every offset it uses, the tail window and the 5 bytes at start
// included, without leaving the buffer.
bool IsStdaSound(const UCHAR* stda, ULONG size);

// True when the trace block at `block` (of `size` bytes available) has a header of 64 bytes
// and a last offset inside the bytes available: the spooler may then copy lastOffset + 1
// bytes of it.
bool IsTraceBlockSound(const UCHAR* block, ULONG size);
