// Threads that hold something in the shared buffer (its lock, the reader's registration), as
// this process can see them. Thread ids mean the same in every process of the buffer only
// within one PID namespace; a process in another one does not look (threadIdsShared).
#pragma once

#include <cstdint>

// This thread's id and its process's id. Kept per thread (a forked child asks again), so that
// the lock's uncontended path and a record's stamp make no system call.
uint32_t CurrentThreadId();
uint32_t CurrentProcessId();

// The calling process's PID namespace (the inode of /proc/self/ns/pid), 0 when unknown.
uint64_t CurrentPidNamespace();

// The calling thread's start time (clock ticks after boot, from /proc), 0 when unknown; read
// once per thread.
uint64_t CurrentThreadStartTime();

// What is known of a thread.
struct ThreadLook {
    bool gone;    // no thread of that id, a zombie, or a thread started at another time
    bool stopped; // it exists and is stopped (Ctrl+Z, SIGSTOP, a debugger)
};

// Looks at thread `tid`: kill(tid, 0), then /proc when it shows the thread: its state, and its
// start time when `startTime` is not 0. A thread of another user counts as there (kill says
// EPERM), and so does one that /proc hides.
ThreadLook LookAtThread(uint32_t tid, uint64_t startTime);

// The process that thread `tid` belongs to, when /proc tells; otherwise `tid`.
uint32_t ProcessOfThread(uint32_t tid);
