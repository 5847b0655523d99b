// OS/2 file names turned into the Linux paths that name the same files.
#pragma once

#include "platform/os2def.h"

#include <climits>

// A Linux path, always terminated, never longer than the system allows.
struct LinuxPath {
    char text[PATH_MAX]; // the path, '\0'-terminated
};

// The Linux path that names an OS/2 name as written: '\' becomes '/', nothing is looked up.
// Returns NO_ERROR, ERROR_INVALID_PARAMETER (null name) or ERROR_FILENAME_EXCED_RANGE.
APIRET LinuxPathAsWritten(PCSZ os2Name, LinuxPath& path);

// Resolves a name as written that does not exist as written: each component that does not
// exist as written is matched without regard to case in its directory. A component that
// matches nothing is kept as written, so that an open can create it or report it missing.
// Returns NO_ERROR or ERROR_FILENAME_EXCED_RANGE.
APIRET ResolveWrittenPath(const LinuxPath& written, LinuxPath& path);

// Resolves an OS/2 name: the name as written when it exists so, otherwise as
// ResolveWrittenPath finds it. Returns NO_ERROR, ERROR_INVALID_PARAMETER (null name) or
// ERROR_FILENAME_EXCED_RANGE.
APIRET LinuxPathFromOs2Name(PCSZ os2Name, LinuxPath& path);
