// Maps an open shared-memory object as the system trace buffer, after checking it.
#pragma once

#include "tracefacility/facility.h"

#include <sys/stat.h>

// Maps the object open on `fd` (its fstat in `facts`) into `attachment` when its size, magic,
// version and sizes are the facility's and no one but its owner and group may touch it;
// FACILITY_CORRUPT otherwise. The descriptor stays open.
FacilityResult MapTraceBufferObject(int fd, const struct stat& facts,
                                    FacilityAttachment& attachment);
