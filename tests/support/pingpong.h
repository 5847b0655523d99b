// A known workload for kernel tracing tests: context switches between this process and a child.
#pragma once

#include <sys/types.h>

// Passes a byte to a child and back through two pipes `roundTrips` times, so that each side
// switches out on most trips (not on every one: the reply may already wait when a side reads);
// the child's pid once it has ended well, or -1.
// The child ends at its first failed read, also when the test process is gone.
pid_t PingPong(int roundTrips);
