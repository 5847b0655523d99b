/*
 * Turns results of facility calls and wrong usage into one line on standard error plus the exit
 * status the command returns. ReportBufferFailure words the two results that the attachment record
 * explains further and hands the others to ReportFailure, which gets its text from ReasonOf.
 * Standard output is handled apart: outputError keeps the first write error across calls, and
 * FinishStandardOutput, which has to run after the last print, turns it into a message and a
 * failing status.
 */
#include "tools/keltrace/report.h"

#include "tools/keltrace/keltrace.h"
#include "tools/keltrace/names.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

// Why a facility call failed, in words.
static const char* ReasonOf(FacilityResult result, int error)
{
    // `error` counts only for FACILITY_SYSTEM_ERROR. A value outside the listed results falls
    // through to the text after the switch.
    switch (result) {
    case FACILITY_OK:
        return "no error";
    case FACILITY_NOT_DEFINED:
        return "no system trace buffer is defined";
    case FACILITY_ALREADY_DEFINED:
        return "one is already defined";
    case FACILITY_ACCESS_DENIED:
        return "permission denied";
    case FACILITY_BAD_ARGUMENT:
        return "invalid argument";
    case FACILITY_CORRUPT:
        return "the system trace buffer is damaged ('keltrace off' removes it)";
    case FACILITY_NO_ROOM:
        return "the buffer given is too small";
    case FACILITY_SYSTEM_ERROR:
        return strerror(error);
    case FACILITY_READER_BUSY:
        return "another process is the synchronous reader";
    case FACILITY_FOREIGN_BUFFER:
        return "the system trace buffer belongs to another user";
    case FACILITY_LOCK_HELD:
        return "another process holds the system trace buffer's lock";
    }
    return "unknown error";
}

int ReportFailure(const char* action, FacilityResult result, int error)
{
    fprintf(stderr, "keltrace: cannot %s: %s\n", action, ReasonOf(result, error));
    fflush(stderr);
    return KELTRACE_FAILED;
}

int ReportBufferFailure(const char* action, FacilityResult result,
                        const FacilityAttachment& attachment)
{
    std::string reason;
    // Gives, for example, "keltrace: cannot read the system trace buffer: its lock is held by
    // process 812 for 5003 ms".
    if (result == FACILITY_FOREIGN_BUFFER) {
        reason = "it belongs to " +
                 NamedId(UserName(attachment.owner), static_cast<unsigned>(attachment.owner)) +
                 ", not to this user or root";
    } else if (result == FACILITY_LOCK_HELD) {
        reason = "its lock is held by process " + std::to_string(attachment.lockHolderProcess) +
                 (attachment.lockHolderStopped
                      ? ", which is stopped"
                      : " for " + std::to_string(attachment.lockHeldMs) + " ms");
    } else {
        return ReportFailure(action, result, attachment.lastErrno);
    }
    fprintf(stderr, "keltrace: cannot %s: %s\n", action, reason.c_str());
    fflush(stderr);
    return KELTRACE_FAILED;
}

int ReportUsage(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    fputs("keltrace: ", stderr);
    vfprintf(stderr, format, arguments);
    fputs(" (see 'keltrace --help')\n", stderr);
    va_end(arguments);
    fflush(stderr);
    return KELTRACE_USAGE_ERROR;
}

// errno of the first write of standard output that failed; 0 while none has.
static int outputError = 0;

void FlushStandardOutput()
{
    // fflush need not set errno when it fails, so a value left by an earlier call must not pass
    // for the reason; EIO stands in when none is given.
    errno = 0;
    if (fflush(stdout) != 0 && outputError == 0) {
        outputError = errno != 0 ? errno : EIO;
    }
}

void NoteStandardOutput(bool printed)
{
    if (!printed && outputError == 0) {
        outputError = errno != 0 ? errno : EIO;
    }
}

int FinishStandardOutput(int status)
{
    FlushStandardOutput();
    // ferror also catches a print that failed without being noted in outputError.
    if (ferror(stdout) == 0 && outputError == 0) {
        return status;
    }
    // A failure in a printf that filled the buffer leaves no errno to tell.
    fprintf(stderr, "keltrace: cannot write standard output: %s\n",
            strerror(outputError != 0 ? outputError : EIO));
    fflush(stderr);
    // An earlier failure keeps its own status: 0 becomes KELTRACE_FAILED, any other value is
    // returned as it came.
    return status != 0 ? status : KELTRACE_FAILED;
}
