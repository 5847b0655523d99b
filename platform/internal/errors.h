// The one place where an errno becomes an OS/2 return code.
#pragma once

#include "platform/os2def.h"

// The OS/2 code for `err`; `fallback` when the table has no entry for it. The caller chooses
// the fallback for its own operation (a read's EIO is ERROR_READ_FAULT, a write's
// ERROR_WRITE_FAULT).
APIRET Os2ErrorFromErrno(int err, APIRET fallback);
