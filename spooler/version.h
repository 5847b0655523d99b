// The version of the spooler and its stop utility: kelvard's banner and kelhalt's --version
// show the same number. A header of its own, since kelhalt includes nothing else of kelvard
// but the semaphore name.
#pragma once

#define KELVARD_VERSION "4.1"
