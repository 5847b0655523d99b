// A file that goes when an interrupt signal ends the process: the temporary file of a run that
// a kill request or Ctrl+C ends halfway.
//
// OS/2 programs remove such a file in an exception handler, which runs as ordinary code. On
// Linux a handler runs in signal context, where a file cannot be found by its OS/2 name (that
// may list directories); so the name is resolved to a Linux path when the removal is set, and
// a signal handler of this layer removes that path (when it is still a regular file of this
// process's user) and then lets the signal end the process as it would have. Only signals
// whose default action stands are taken: a signal the process ignores stays ignored, and one
// that already reaches a handler (the exception handlers of a spooling run) keeps it.
#pragma once

#include "platform/os2def.h"

// From now on SIGINT, SIGQUIT, SIGTERM or SIGHUP, if it ends the process, first removes the file
// `os2Name`. One file at a time: a second call replaces the first. ERROR_FILENAME_EXCED_RANGE
// for a name whose path does not fit.
APIRET SetInterruptRemoval(PCSZ os2Name);

// The signals end the process again without removing anything.
APIRET ClearInterruptRemoval();
