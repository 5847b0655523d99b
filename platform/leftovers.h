// Files that ended processes left behind: temporary files named with the process id of their
// writer, which a kill -9 or a crash never let it remove.
#pragma once

#include "platform/os2def.h"

// Removes the files of the current directory named `prefix`, a process id in decimal (no
// leading zero) and `suffix`, whose process no longer exists and that are regular files of
// this process's user with no second name. Every other file stays: other names, files of
// processes that still run (this one included), of other users, links. NO_ERROR also when a
// file could not be removed; the code of a failed listing of the directory.
APIRET RemoveLeftoversOfEndedProcesses(PCSZ prefix, PCSZ suffix);
