/*
 * Prints messages on standard output and flushes each one at once.
 */
#include "spooler/report.h"

#include <cstdio>

ULONG ReportFailure(ULONG rc, const char* format)
{
    printf(format, rc);
    fflush(stdout);
    return rc;
}

void PrintMessage(const char* text)
{
    fputs(text, stdout);
    fflush(stdout);
}
