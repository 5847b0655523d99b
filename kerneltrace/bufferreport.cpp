/*
 * Turns a copy's lock-held result into one line on standard error, remembering the last holder and
 * its stopped state across calls so that only a change prints again.
 */
#include "kerneltrace/internal/bufferreport.h"

#include <cstdio>

namespace {

// What was reported last, so that a wait retried every second does not repeat its line.
uint32_t reportedHolder = 0;
bool reportedStopped = false;

} // namespace

void ReportBufferRefusal(const FacilityAttachment& attachment, FacilityResult result)
{
    // Both must match to stay silent: a holder that prints while running prints again once
    // stopped. Other results leave the memory as it is, so the same holder met again later in the
    // same state prints nothing.
    if (result != FACILITY_LOCK_HELD || (attachment.lockHolder == reportedHolder &&
                                         attachment.lockHolderStopped == reportedStopped)) {
        return;
    }
    reportedHolder = attachment.lockHolder;
    reportedStopped = attachment.lockHolderStopped;
    if (attachment.lockHolderStopped) {
        fprintf(stderr, "The system trace buffer's lock is held by process %u, which is stopped.\n",
                attachment.lockHolderProcess);
    } else {
        fprintf(stderr, "The system trace buffer's lock has been held by process %u for %llu ms.\n",
                attachment.lockHolderProcess,
                static_cast<unsigned long long>(attachment.lockHeldMs));
    }
    fflush(stderr);
}
