// Console messages of the spooler: one line each, flushed where the main thread prints it.
#pragma once

#include "platform/os2def.h"

// Prints a message whose one conversion is the return code (for example
// "Unable to write output buffer. rc=%u\n"), flushes, and gives the code back.
ULONG ReportFailure(ULONG rc, const char* format);

// Prints one message without conversions and flushes.
void PrintMessage(const char* text);
