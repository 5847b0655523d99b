// The facility asked whether this process may spool its buffer, before the spool files of the
// run before are replaced; and, for a refused user, whose the buffer is.
#include "kerneltrace/kerneltrace.h"

#include "kerneltrace/internal/tracecode.h"
#include "tracefacility/facility.h"

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <unistd.h>
#include <vector>

// The user name of `uid` into `name` (size bytes), empty when the user database has none or
// the name does not fit.
static void FindUserName(uid_t uid, CHAR* name, size_t size)
{
    name[0] = '\0';
    std::vector<char> buffer(4096);
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc;
    while ((rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < 1024 * 1024) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 || found == nullptr || strlen(entry.pw_name) >= size) {
        return;
    }
    strcpy(name, entry.pw_name);
}

APIRET16 TraceQueryBuffer(TraceBufferOwner* owner)
{
    // Attaching checks all that a copy would: that the object is there, that this user may map
    // it, and that it is one the facility made.
    FacilityAttachment attachment{};
    FacilityResult attached = AttachTraceBuffer(attachment);
    DetachTraceBuffer(attachment);
    if (owner != nullptr) {
        owner->uid = TRACE_OWNER_UNKNOWN;
        owner->name[0] = '\0';
        uid_t uid = 0;
        if (attached != FACILITY_NOT_DEFINED &&
            ReadTraceBufferOwner(&uid, nullptr) == FACILITY_OK) {
            owner->uid = static_cast<ULONG>(uid);
            FindUserName(uid, owner->name, sizeof owner->name);
        }
    }
    return TraceCodeOf(attached);
}
