// The process exit status for a 32-bit OS/2 return code, under Linux's 8-bit rule.
#pragma once

#include "os2def.h"

// Codes 0 ... 254 are the exit status as they are. Linux keeps only 8 bits, so a larger code
// would read as 0 or as another code (256 as success, 260 as 4); every code from 255 up
// therefore ends the process with 255, and the message that reported it prints it in full.
constexpr int EXIT_STATUS_CODE_TOO_LARGE = 255;

int ExitStatusFromCode(ULONG code);
