// Waits and wakes on 32-bit words of the shared buffer. The words are shared between processes,
// so the futex calls are the shared (not the process-private) ones.
#pragma once

#include <cstdint>

enum FutexWait {
    FUTEX_WOKEN,       // woken, or the word no longer held the value expected
    FUTEX_TIMED_OUT,   // the time passed
    FUTEX_INTERRUPTED, // a signal handler ran
    FUTEX_FAILED,      // the call failed (errno in *errnoOut)
};

// Waits while `*word` holds `expected`, at most timeoutNs nanoseconds.
FutexWait WaitOnWord(uint32_t* word, uint32_t expected, uint64_t timeoutNs, int* errnoOut);

// Wakes up to `waiters` processes waiting on `word`. A wake that cannot be delivered has no one
// to reach; nothing is reported.
void WakeWord(uint32_t* word, int waiters);

// True when `fd` is readable now (a stop was requested); false also when it cannot be asked.
bool IsDescriptorReadable(int fd);
