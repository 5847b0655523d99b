// Where a named event semaphore lives: the abstract unix-domain socket address its creator binds.
#pragma once

#include "platform/os2def.h"

#include <sys/socket.h>
#include <sys/un.h>

// The abstract address of semaphore `name` ("\SEM32\..." in any case): a zero byte, then
// "kelvard-sem:" and the name with its ASCII letters upper-cased. ERROR_INVALID_NAME for a name
// outside \SEM32\ or with a character OS/2 names may not hold, ERROR_FILENAME_EXCED_RANGE for
// one too long for a socket address.
APIRET SemaphoreAddressOf(PCSZ name, struct sockaddr_un* address, socklen_t* addressLength);
