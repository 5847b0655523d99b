// The system trace buffer's protection, as the facility found it when it attached the buffer.
#include "kerneltrace/bufferaccess.h"

#include "kerneltrace/internal/tracecode.h"
#include "platform/os2error.h"
#include "tracefacility/facility.h"

#include <sys/stat.h>

// The answer comes from the mode and group that an attachment made just for this call reports; on
// every failure `*protection` stays unwritten.
APIRET16 TraceBufferProtection(FileProtection* protection)
{
    if (protection == nullptr) {
        return static_cast<APIRET16>(ERROR_INVALID_PARAMETER);
    }
    FacilityAttachment attachment = {};
    FacilityResult result = AttachTraceBuffer(attachment);
    if (result != FACILITY_OK) {
        return TraceCodeOf(result);
    }
    protection->permissions = FILE_PROTECTION_OWNER;
    // Beyond the owner's permissions only read bits are carried over: mode 0660 adds group read
    // and drops the group's write bit, and 0644 adds both reads.
    if ((attachment.mode & S_IRGRP) != 0) {
        protection->permissions |= FILE_PROTECTION_GROUP_READ;
    }
    if ((attachment.mode & S_IROTH) != 0) {
        protection->permissions |= FILE_PROTECTION_OTHERS_READ;
    }
    protection->group = static_cast<ULONG>(attachment.group);
    DetachTraceBuffer(attachment);
    return 0;
}
