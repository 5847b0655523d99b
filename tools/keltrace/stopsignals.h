// SIGINT and SIGTERM as a request to end a keltrace run in order: the run looks at the request
// between its steps. Without SA_RESTART the signals also cut a sleep short.
#pragma once

// Installs the handler for both signals; false (errno set) when it cannot.
bool CatchStopSignals();

// True once either signal has arrived.
bool StopRequested();
