// The name of the spooler's termination semaphore: the one thing that passes between kelvard
// and kelhalt at run time. Both include this header (and version.h); kelhalt links nothing of
// the spooler.
#pragma once

#define TERMINATION_SEMAPHORE_NAME "\\SEM32\\KELVARD\\TERMINATE"
