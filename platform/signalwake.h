// The process's interrupt state, shared by the calls that block. A signal routed to the
// exception handlers marks the process interrupted and makes the wake descriptor readable, so
// a blocking call that polls it returns at once, also when the signal came just before it.
#pragma once

#include "platform/os2def.h"

#include <csignal>

// The eventfd a blocking call polls along with its own descriptor: readable from the first
// interrupt on and never drained. -1 while no exception handler was ever registered.
int InterruptWakeDescriptor();

// Fills `set` with the interrupt signals (SIGINT, SIGQUIT, SIGTERM, SIGHUP), which only the main
// thread takes; 0, or the errno of the failure.
int InterruptSignalSet(sigset_t* set);

// True once a signal has been routed to the exception handlers.
bool ProcessInterrupted();

// Waits until `fd` is readable (-1: no descriptor of its own), the process is interrupted or
// `msec` milliseconds have passed; `indefinite` waits without a time limit. NO_ERROR when
// `fd` became readable (also when the process is interrupted as well), ERROR_INTERRUPT,
// ERROR_TIMEOUT, or the code of a failed poll.
APIRET WaitUntilReadable(int fd, ULONG msec, bool indefinite);
