// The system trace buffer as the synchronous reader holds it.
#pragma once

#include "tracefacility/synchronousreader.h"

// Attaches the reader's buffer when needed and takes its lock; the first time, the reader is
// also recorded in it and takes the records the area gathered (FACILITY_READER_BUSY when
// another live reader is recorded). A buffer found removed is let go (and its record with it):
// FACILITY_NOT_DEFINED once, and the next call looks for a new one.
FacilityResult LockReaderBuffer(SynchronousReader& reader);
