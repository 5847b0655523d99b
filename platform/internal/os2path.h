// OS/2 file names turned into the Linux paths that name the same files.
#pragma once

#include "platform/os2def.h"

#include <climits>

// A Linux path, always terminated, never longer than the system allows.
struct LinuxPath {
    char text[PATH_MAX]; // the path, '\0'-terminated
};

// Resolves an OS/2 name: '\' separates components, and a component that does not exist as
// written is matched without regard to case in its directory. A component that matches
// nothing is kept as written, so that an open can create it or report it missing.
// Returns NO_ERROR, ERROR_INVALID_PARAMETER (null name) or ERROR_FILENAME_EXCED_RANGE.
APIRET LinuxPathFromOs2Name(PCSZ os2Name, LinuxPath& path);
