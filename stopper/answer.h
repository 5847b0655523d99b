// kelhalt's lines for a termination semaphore it may not post, or whose spooler does not answer.
#pragma once

#include "platform/os2error.h"

// Exit code for a spooler that holds the name but answers neither the open nor the post
// within their time limit (stopped, or wedged): the semaphore time-out code, which fits in 8
// bits and is neither success nor the not-active code.
constexpr ULONG KELHALT_NO_ANSWER = ERROR_SEM_TIMEOUT;

// For an open refused with ERROR_ACCESS_DENIED: prints who holds the name, which this user may
// not stop (or, when it has gone meanwhile, that KELVARD is not active), and returns the exit
// code: ERROR_ACCESS_DENIED, or the code of the look-up.
ULONG ReportForeignHolder();

// For an open or a post that timed out: prints that the spooler does not answer, with its pid
// when it can be learnt, and returns KELHALT_NO_ANSWER.
ULONG ReportNoAnswer();
