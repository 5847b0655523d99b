// Where a named event semaphore lives, and what other processes ask its creator there.
#pragma once

#include "platform/os2def.h"

#include <cstdint>
#include <sys/socket.h>
#include <sys/un.h>

// A request to a semaphore's creator: one 32-bit word in host order (both ends are on one
// machine) on a SOCK_SEQPACKET connection; the reply is one word as well.
constexpr uint32_t SEMAPHORE_REQUEST_OPEN = 1; // reply NO_ERROR
constexpr uint32_t SEMAPHORE_REQUEST_POST = 2; // reply NO_ERROR or ERROR_ALREADY_POSTED

// The abstract address of semaphore `name` ("\SEM32\..." in any case): a zero byte, then
// "kelvard-sem:" and the name with its ASCII letters upper-cased. ERROR_INVALID_NAME for a name
// outside \SEM32\ or with a character OS/2 names may not hold, ERROR_FILENAME_EXCED_RANGE for
// one too long for a socket address.
APIRET SemaphoreAddressOf(PCSZ name, struct sockaddr_un* address, socklen_t* addressLength);
