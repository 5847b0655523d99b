// Who holds a semaphore name: the process that listens on the name's socket, as the kernel
// tells it to anyone who connects.
#pragma once

#include "platform/os2def.h"

#include <cstddef>
#include <sys/types.h>

// The process that bound a name, as it was when it began to listen.
struct EventSemHolder {
    uid_t uid; // its effective user
    pid_t pid; // the process; 0 when the kernel cannot name it here (another pid namespace)
};

// Who holds the semaphore name `pszName` ("\SEM32\..."), asking the holder nothing: NO_ERROR
// with *holder filled; ERROR_SEM_NOT_FOUND when nobody holds the name, ERROR_TIMEOUT when the
// holder takes no more connections, or the name's code (ERROR_INVALID_NAME and the like).
APIRET QueryEventSemHolder(PCSZ pszName, EventSemHolder* holder);

// "uid 65534 (nobody), pid 4242" in `text`: the user's name as /etc/passwd gives it, left out
// when it has none there, and the pid when it is known. Always ends with a zero byte.
void DescribeEventSemHolder(const EventSemHolder& holder, char* text, size_t size);
