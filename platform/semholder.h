// Who holds a semaphore name: the process that listens on the name's socket, as the kernel
// tells it to anyone who connects.
#pragma once

#include "platform/os2def.h"

#include <cstddef>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

// The process that bound a name, as it was when it began to listen.
struct EventSemHolder {
    uid_t uid; // its effective user
    pid_t pid; // the process; 0 when the kernel cannot name it here (another pid namespace)
};

// Connects to whoever holds the name at `address`, without waiting for it to accept: the
// connection (nonblocking, close-on-exec) with *holder filled, or -1 with the code in *rc:
// ERROR_SEM_NOT_FOUND when nobody holds the name, ERROR_TIMEOUT when the holder has not taken
// the connections made to it before and refuses more.
int ConnectToHolder(const struct sockaddr_un& address, socklen_t addressLength,
                    EventSemHolder* holder, APIRET* rc);

// Who holds the semaphore name `pszName` ("\SEM32\..."): NO_ERROR with *holder filled, or the
// code of ConnectToHolder or of the name (SemaphoreAddressOf). Nothing is asked of the holder.
APIRET QueryEventSemHolder(PCSZ pszName, EventSemHolder* holder);

// "uid 65534 (nobody), pid 4242" in `text`: the user's name as /etc/passwd gives it, left out
// when it has none there, and the pid when it is known. Always ends with a zero byte.
void DescribeEventSemHolder(const EventSemHolder& holder, char* text, size_t size);
