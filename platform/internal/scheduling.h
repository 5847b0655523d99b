// A thread's scheduling, handed from a creating thread to the thread it starts.
#pragma once

#include "platform/os2def.h"

#include <sched.h>

// What DosSetPriority may have set on a thread.
struct ThreadScheduling {
    int policy;               // as sched_getscheduler gives it, SCHED_RESET_ON_FORK included
    struct sched_param param; // the real-time priority
    int nice;                 // the nice value
};

// The calling thread's scheduling; 0 or an errno value.
int CaptureScheduling(ThreadScheduling* scheduling);

// Gives the calling, newly started, thread its creator's scheduling.
void AdoptScheduling(const ThreadScheduling& scheduling);
