// The system trace buffer as the synchronous reader holds it.
#pragma once

#include "tracefacility/synchronousreader.h"

// Attaches the reader's buffer when needed and takes its lock; the first time, the reader also
// takes the reader lock and with it the records the area gathered. A buffer found removed is
// let go (and its reader lock with it): FACILITY_NOT_DEFINED once, and the next call looks for
// a new one.
FacilityResult LockReaderBuffer(SynchronousReader& reader);
