// Orderly end of a spooling run: the run flag, the interrupt handler that clears it, and the
// watcher thread that turns a post of the termination semaphore into the same interrupt that
// Ctrl+C raises.
#pragma once

#include "platform/doscalls.h"

#include <atomic>
#include <cstdint>

// 1 while spooling goes on; cleared (never set again) to end the run after the current pass.
// Written from signal context, so it is a lock-free atomic, read afresh at every test.
extern std::atomic<int32_t> running;
static_assert(std::atomic<int32_t>::is_always_lock_free, "running is written by a handler");

// Raises the main thread to the time-critical class, registers InterruptHandler on it and
// starts the TerminationWatcher. 0, or the failing call's code after its one line.
ULONG StartTerminationControl();

// Clears running for every exception whose number has bit 31 or bit 30 set (the signal
// exception among them) and lets the thread continue; hands every other exception on.
ULONG InterruptHandler(PEXCEPTIONREPORTRECORD report, PEXCEPTIONREGISTRATIONRECORD registration,
                       PCONTEXTRECORD context, PVOID dispatcherContext);

// Thread body: creates the termination semaphore, waits on it, and raises the interrupt once
// it is posted. Its argument is not used.
void TerminationWatcher(ULONG argument);
