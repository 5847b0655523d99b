/*
 * Turns a failure into one line on the error sink and notes its effect on the run. ReportBadInput
 * and ReportFile build a prefix and pass their variable arguments on to PutLine; MarkBad then sets
 * the flags that the run's loops and exit status depend on. ReportUsage takes no run, so it writes
 * to stderr directly.
 */
#include "tools/kelfmt/report.h"

#include <cstdarg>
#include <cstdio>

// The line after "kelfmt: " and the prefix, formatted into the error sink.
static void PutLine(FormatRun& run, const char* prefix, const char* format, va_list arguments)
{
    // A longer message is cut to 511 characters; the line end is put separately, so a cut line
    // still ends.
    char message[512];
    vsnprintf(message, sizeof message, format, arguments);
    FlushOutput(*run.out);
    PutText(*run.err, "kelfmt: ");
    PutText(*run.err, prefix);
    PutText(*run.err, message);
    PutChar(*run.err, '\n');
    FlushOutput(*run.err);
}

static void MarkBad(FormatRun& run)
{
    run.badInput = true;
    // With keepGoing the run goes on, but badInput still makes it end with KELFMT_BAD_INPUT.
    if (!run.options->keepGoing) {
        run.stopped = true;
    }
}

void ReportBadInput(FormatRun& run, const char* fileName, uint64_t offset, const char* format,
                    ...)
{
    char prefix[4200];
    snprintf(prefix, sizeof prefix, "%s: offset %llu: ", fileName,
             static_cast<unsigned long long>(offset));
    va_list arguments;
    va_start(arguments, format);
    PutLine(run, prefix, format, arguments);
    va_end(arguments);
    MarkBad(run);
}

void ReportFile(FormatRun& run, const char* fileName, bool bad, const char* format, ...)
{
    char prefix[4200];
    snprintf(prefix, sizeof prefix, "%s: ", fileName);
    va_list arguments;
    va_start(arguments, format);
    PutLine(run, prefix, format, arguments);
    va_end(arguments);
    if (bad) {
        MarkBad(run);
    }
}

int ReportUsage(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    fputs("kelfmt: ", stderr);
    vfprintf(stderr, format, arguments);
    fputs(" (see 'kelfmt --help')\n", stderr);
    va_end(arguments);
    fflush(stderr);
    return KELFMT_USAGE_ERROR;
}
