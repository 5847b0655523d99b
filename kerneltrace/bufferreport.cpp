#include "kerneltrace/bufferreport.h"

#include <cerrno>
#include <cstdio>
#include <pwd.h>
#include <vector>

namespace {

// What was reported last, so that a wait retried every second does not repeat its line.
uid_t reportedOwner = static_cast<uid_t>(-1);
uint32_t reportedHolder = 0;
bool reportedStopped = false;

// The user's name, or "uid N" alone when it has none.
void PrintUser(uid_t user)
{
    std::vector<char> buffer(4096);
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc;
    while ((rc = getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < 1048576) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc == 0 && found != nullptr) {
        fprintf(stderr, "user %s (uid %u)", entry.pw_name, static_cast<unsigned>(user));
    } else {
        fprintf(stderr, "uid %u", static_cast<unsigned>(user));
    }
}

} // namespace

void ReportBufferRefusal(const FacilityAttachment& attachment, FacilityResult result)
{
    if (result == FACILITY_FOREIGN_BUFFER && attachment.owner != reportedOwner) {
        reportedOwner = attachment.owner;
        fputs("The system trace buffer belongs to ", stderr);
        PrintUser(attachment.owner);
        fputs(", not to this user or root; it is not used.\n", stderr);
    } else if (result == FACILITY_LOCK_HELD &&
               (attachment.lockHolder != reportedHolder ||
                attachment.lockHolderStopped != reportedStopped)) {
        reportedHolder = attachment.lockHolder;
        reportedStopped = attachment.lockHolderStopped;
        if (attachment.lockHolderStopped) {
            fprintf(stderr,
                    "The system trace buffer's lock is held by process %u, which is stopped.\n",
                    attachment.lockHolderProcess);
        } else {
            fprintf(stderr,
                    "The system trace buffer's lock has been held by process %u for %llu ms.\n",
                    attachment.lockHolderProcess,
                    static_cast<unsigned long long>(attachment.lockHeldMs));
        }
    } else {
        return;
    }
    fflush(stderr);
}
