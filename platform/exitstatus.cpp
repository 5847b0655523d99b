// The process exit status for an OS/2 return code.
#include "platform/exitstatus.h"

int ExitStatusFromCode(ULONG code)
{
    if (code >= static_cast<ULONG>(EXIT_STATUS_CODE_TOO_LARGE)) {
        return EXIT_STATUS_CODE_TOO_LARGE;
    }
    return static_cast<int>(code);
}
