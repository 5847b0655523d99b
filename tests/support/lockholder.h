// A process that takes the system trace buffer's lock and stops itself inside it, as a writer
// stopped with Ctrl+Z at the wrong moment does.
#pragma once

#include <sys/types.h>

// Forks a child that attaches, takes the lock and stops itself with SIGSTOP; returns once it
// is stopped, or -1. The child dies with the test process.
pid_t StartStoppedLockHolder();

// Continues such a child, which lets the lock go and ends; returns its exit status (0 when it
// let go as it should), or -1.
int ContinueLockHolder(pid_t holder);

// Kills such a child and reaps it; for a test that ends before it continued it.
void KillLockHolder(pid_t holder);
