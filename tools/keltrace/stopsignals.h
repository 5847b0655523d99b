// SIGINT, SIGTERM and SIGHUP (the terminal or the session gone) as a request to end a keltrace
// run in order: the run looks at the request between its steps, so that what it set up (an
// ftrace instance) is removed. Without SA_RESTART the signals also cut a sleep short.
#pragma once

// Installs the handler for the three signals; false (errno set) when it cannot.
bool CatchStopSignals();

// True once one of them has arrived.
bool StopRequested();

// How many have arrived, the number of the last, and whether the kernel sent it (a terminal's
// Ctrl+C or hangup, which goes to the whole foreground process group) rather than a process
// to keltrace alone.
unsigned StopSignalCount();
int LastStopSignal();
bool LastStopSignalFromTerminal();
