// Share modes held between the project's own opens of a file, across threads and processes.
#pragma once

#include "platform/os2def.h"

// What one open does and forbids, from its DosOpen mode.
struct ShareClaim {
    bool hasRead;     // the open may read
    bool hasWrite;    // the open may write
    bool deniesRead;  // other opens may not read while it lasts
    bool deniesWrite; // other opens may not write while it lasts
};

// Records the claim on the open file `fd`, whose access is the claim's (read when hasRead, write
// when hasWrite), and checks it against the other opens of the file. NO_ERROR when it holds
// (also when the file system cannot hold share modes at all); ERROR_SHARING_VIOLATION when it
// conflicts. On any error the caller closes `fd`, which drops whatever was recorded.
APIRET ClaimShareMode(int fd, const ShareClaim& claim);
