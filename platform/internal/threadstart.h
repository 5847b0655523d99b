// Threads of the process: starting them the way DosCreateThread starts them, and finding them
// by their OS/2 thread number.
#pragma once

#include "platform/os2def.h"

#include <cstddef>
#include <sys/types.h>

// OS/2 number of the process's first thread; the threads DosCreateThread starts are numbered
// from 2.
constexpr TID FIRST_THREAD = 1;

// Starts a detached thread running function(argument), with SIGINT, SIGQUIT, SIGTERM and SIGHUP
// blocked and with its creator's scheduling, and returns once it runs. `stackSize` 0 takes the
// default stack. `number` is the OS/2 thread number under which the thread records its Linux
// id, 0 for a thread of the layer's own. 0 or an errno value.
int StartThread(PFNTHREAD function, ULONG argument, size_t stackSize, TID number);

// The Linux thread id of OS/2 thread `number`; false when no such thread runs.
bool LinuxThreadOf(TID number, pid_t* linuxId);
