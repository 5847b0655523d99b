// The banner that starts every run and the help text.
#pragma once

// "TRACE Spooler. Version: 4.1", an empty line, and a flush.
void PrintBanner();

// The 35 lines of help, then a flush.
void PrintHelp();
