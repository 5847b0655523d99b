// The lines of kelhalt for a name it was refused or got no answer from. Any process may bind
// the termination semaphore's name: the line says who holds it, so that a user sees what
// stands in the way instead of a spooler said to be absent.
#include "stopper/answer.h"

#include "platform/semholder.h"
#include "spooler/terminatesem.h"

#include <cstdio>

namespace {

constexpr size_t HOLDER_TEXT_SIZE = 128;

} // namespace

ULONG ReportForeignHolder()
{
    EventSemHolder holder = {};
    APIRET rc = QueryEventSemHolder(TERMINATION_SEMAPHORE_NAME, &holder);
    if (rc == ERROR_SEM_NOT_FOUND) {
        printf("KELVARD is not Active\n");
        return rc;
    }
    if (rc != NO_ERROR) {
        printf("KELVARD termination semaphore is held by a process this user may not stop\n");
        return ERROR_ACCESS_DENIED;
    }
    char description[HOLDER_TEXT_SIZE];
    DescribeEventSemHolder(holder, description, sizeof description);
    printf("KELVARD termination semaphore is held by %s, which this user may not stop\n",
           description);
    return ERROR_ACCESS_DENIED;
}

ULONG ReportNoAnswer()
{
    EventSemHolder holder = {};
    if (QueryEventSemHolder(TERMINATION_SEMAPHORE_NAME, &holder) == NO_ERROR && holder.pid > 0) {
        printf("KELVARD (pid %ld) does not answer\n", static_cast<long>(holder.pid));
    } else {
        printf("KELVARD does not answer\n");
    }
    return KELHALT_NO_ANSWER;
}
