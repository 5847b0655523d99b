// The name of the spooler's termination semaphore: the one thing that kelvard and kelhalt
// share. Both include this header; kelhalt links nothing else of the spooler.
#pragma once

#define TERMINATION_SEMAPHORE_NAME "\\SEM32\\KELVARD\\TERMINATE"
