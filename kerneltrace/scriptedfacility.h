// Controls of the scripted trace facility (library kerneltrace_scripted), which the tests link
// in place of the real one: entry 119 delivers the STDA images queued here, in order, and any
// entry can be made to fail on its n-th call.
#pragma once

#include "platform/fileprotection.h"
#include "platform/os2def.h"

enum TraceEntry {
    TRACE_ENTRY_ALLOC_SEGMENT,
    TRACE_ENTRY_FREE_SEGMENT,
    TRACE_ENTRY_COPY,
    TRACE_ENTRY_ENTER_SYNCHRONOUS,
    TRACE_ENTRY_QUERY_BUFFER,
    TRACE_ENTRY_COUNT
};

// Code of entry 119 when the script has no copy left.
constexpr APIRET16 SCRIPT_EXHAUSTED = 232; // ERROR_NO_DATA

// Queues one STDA image (at most 64548 bytes) for the next copy. With interruptAfter, the
// process gets SIGINT right after that copy is delivered, as if Ctrl+C were pressed then.
void ScriptStdaCopy(const UCHAR* stda, ULONG size, bool interruptAfter);

// Queues one trace block for the next synchronous copy (entry 119 with a control record): at
// most 64574 bytes, delivered as they are. With interruptAfter, SIGINT follows the delivery.
void ScriptTraceBlock(const UCHAR* block, ULONG size, bool interruptAfter);

// The next synchronous copy reports that no system trace buffer is defined (word 8 = 0).
void ScriptNoTraceBuffer();

// The owner that the buffer query reports (by default TRACE_OWNER_UNKNOWN, no name). The query
// itself succeeds unless a failure is armed for TRACE_ENTRY_QUERY_BUFFER.
void ScriptTraceBufferOwner(ULONG uid, const char* name);

// Makes the n-th call of `entry` from now (n >= 1) return `code`.
void FailNthTraceCall(TraceEntry entry, ULONG n, APIRET16 code);

// What TraceBufferProtection reports from now on: `protection` with code 0, or only `code`.
// Until then, and after a reset: the owner alone, code 0.
void ScriptTraceBufferProtection(const FileProtection& protection, APIRET16 code);

// Copies queued and not yet delivered.
ULONG ScriptedCopiesLeft();

// The 16:16 address that the n-th trace block (from 0) since the last reset was delivered to,
// as the control record named it; 0 when fewer were delivered.
ULONG ScriptedBlockAddress(ULONG n);

// Empties the script, disarms every failure, forgets the owner and the delivered blocks' addresses
// and puts the buffer's protection back.
void ResetScriptedFacility();
