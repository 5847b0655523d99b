// keltrace's failure lines: one line on standard error, starting with "keltrace: ".
#pragma once

#include "tracefacility/facility.h"

// Prints "keltrace: cannot ACTION: REASON" for a facility result and returns KELTRACE_FAILED.
int ReportFailure(const char* action, FacilityResult result, int error);

// The same for a result of a call on `attachment`, whose record says more: whose a buffer of
// another user is, who holds its lock.
int ReportBufferFailure(const char* action, FacilityResult result,
                        const FacilityAttachment& attachment);

// Prints "keltrace: MESSAGE (see 'keltrace --help')" and returns KELTRACE_USAGE_ERROR.
int ReportUsage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// fflush(stdout) that remembers why the first failed write of standard output failed.
void FlushStandardOutput();

// After a print to standard output that returned `printed` (false: it failed), remembers why,
// while errno still says it: a print longer than the stream's buffer writes inside the call.
void NoteStandardOutput(bool printed);

// Writes out what standard output still holds. A write to it that failed, now or earlier, is a
// failure: one line on standard error, and KELTRACE_FAILED unless `status` is a failure already.
int FinishStandardOutput(int status);
