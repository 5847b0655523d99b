// Tests that use the system trace buffer, the termination semaphore, the synchronous reader's
// name or the installed programs run in namespaces of their own, so that they neither see nor
// change the buffer, spooler or names of the machine they run on, and run beside each other.
#pragma once

#include <string>

// Moves this process into new mount, IPC and network namespaces with a tmpfs of its own on
// /dev/shm (as root directly, otherwise inside a user namespace that maps the user to itself).
// Must be called while the process has one thread. Returns "" when done; otherwise one line
// saying why not, and the process is still where it was: then nothing of the facility may run.
std::string EnterPrivateNamespace();

// Whether EnterPrivateNamespace succeeded in this process.
bool InPrivateNamespace();

// Under CI (CI=true) as root, a test that cannot get what it needs (a private namespace, the
// kernel's tracing) fails instead of skipping, so that CI always runs those paths.
bool SkipIsFailure();
