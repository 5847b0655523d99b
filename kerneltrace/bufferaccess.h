// Who may read the system trace buffer, so that the files that hold copies of it let no more
// users read them.
#pragma once

#include "platform/fileprotection.h"
#include "platform/os2def.h"

// The protection of the system trace buffer defined now: owner read and write, the group's
// read bit when its group may read it, and its group. The code of entry 119 when none is
// defined (TRACE_NOT_DEFINED) or it cannot be looked at.
APIRET16 TraceBufferProtection(FileProtection* protection);
