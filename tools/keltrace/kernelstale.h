// The ftrace instances that runs of keltrace kernel leave behind when they are killed.
#pragma once

// Removes every instance keltrace-PID under `tracingDir`/instances whose process PID no longer
// exists. Names of any other form are never touched, nor an instance of a live process; one
// that the kernel refuses to remove (its files are open) stays.
void RemoveStaleInstances(const char* tracingDir);
