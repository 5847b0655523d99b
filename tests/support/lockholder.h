// A process that holds the system trace buffer's lock: one that stops itself inside it, as a
// writer stopped with Ctrl+Z at the wrong moment does, or one that holds it until it is killed,
// as a writer killed at the wrong moment does.
#pragma once

#include "tests/support/heldchild.h"
#include "tracefacility/facility.h"

#include <functional>
#include <sys/types.h>

// Starts `holder`, a child that attaches, takes the lock, does `inside` (when given) to the
// shared state, and holds the lock; its pid once it holds it, or -1.
pid_t StartLockHolder(HeldChild& holder,
                      const std::function<void(FacilityAttachment&)>& inside = nullptr);

// Forks a child that attaches, takes the lock and stops itself with SIGSTOP; returns once it
// is stopped, or -1. The child dies with the test process.
pid_t StartStoppedLockHolder();

// Continues such a child, which lets the lock go and ends; returns its exit status (0 when it
// let go as it should), or -1.
int ContinueLockHolder(pid_t holder);

// Kills such a child and reaps it; for a test that ends before it continued it.
void KillLockHolder(pid_t holder);
