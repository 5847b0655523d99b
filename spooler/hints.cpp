/*
 * Explains on standard error why a run could not go on and, for most causes, which command helps.
 * Each function only prints; the caller keeps its own return code.
 */
#include "spooler/hints.h"

#include "kerneltrace/kerneltrace.h"

#include <cstdio>
#include <unistd.h>

void HintAtUnusableTraceBuffer(APIRET16 rc16)
{
    // This case needs no owner, so it is answered before the facility is asked.
    if (rc16 == TRACE_NOT_DEFINED) {
        fputs("kelvard: no system trace buffer is defined; define one with 'keltrace on'\n",
              stderr);
        return;
    }
    if (rc16 != TRACE_ACCESS_DENIED) {
        return;
    }
    // The owner decides the wording below: unknown, known by number only, or known by name and
    // number.
    TraceBufferOwner owner;
    // The hint is the query's only use here: whatever it answers, rc16 stays the result.
    (void)TraceQueryBuffer(&owner);
    // Root takes only root's own buffer, shared or not; another user may be given a group's.
    const char* sharing = geteuid() == 0
                              ? "root's spooler uses only a buffer of root's; 'keltrace off' "
                                "removes this one and 'keltrace on' defines root's"
                              : "this user may not use it; 'keltrace on --group GROUP', run by "
                                "its owner, defines one that a group shares";
    // The uid is tested first because the two other messages print it.
    if (owner.uid == TRACE_OWNER_UNKNOWN) {
        fprintf(stderr, "kelvard: the system trace buffer belongs to another user and %s\n",
                sharing);
    } else if (owner.name[0] == '\0') {
        // An empty name leaves the number as the only way to tell the user whose buffer it is.
        fprintf(stderr, "kelvard: the system trace buffer belongs to uid %u and %s\n",
                static_cast<unsigned>(owner.uid), sharing);
    } else {
        fprintf(stderr, "kelvard: the system trace buffer belongs to user %s (uid %u) and %s\n",
                owner.name, static_cast<unsigned>(owner.uid), sharing);
    }
}

void HintAtSpoolFilesInUse()
{
    fputs("kelvard: a running spooler is using the spool files (it holds TRACEBUF.000 open for "
          "writing); 'kelhalt' stops it\n",
          stderr);
}

void HintAtMissingDirectory(const char* path)
{
    fprintf(stderr, "kelvard: the directory %s named by /D does not exist\n", path);
}
