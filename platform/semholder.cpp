// How the holder of a semaphore name is shown. OS/2 names a semaphore's holder nowhere; here
// any process of the machine may take a name, so the programs say who holds one they were
// refused. User names come from /etc/passwd, read here, not through the name service: the
// spooler's watcher thread asks on a small stack, where loading the service's modules is no
// safe step.
#include "platform/semholder.h"

#include <cstdio>
#include <cstring>
#include <pwd.h>

namespace {

constexpr const char* PASSWORD_FILE = "/etc/passwd";
// Longest user name shown; longer entries are no name a user chose and are left out.
constexpr size_t MAX_USER_NAME = 64;
// Longest line of the password file read; the search ends at a longer one.
constexpr size_t MAX_PASSWORD_LINE = 1024;

// The name of user `uid` in /etc/passwd, if it has a printable one. An entry that names
// another service ("+name", "-name") is no user's name.
bool UserNameOf(uid_t uid, char (&name)[MAX_USER_NAME + 1])
{
    FILE* passwords = fopen(PASSWORD_FILE, "re");
    if (passwords == nullptr) {
        return false;
    }
    char line[MAX_PASSWORD_LINE];
    struct passwd entry = {};
    struct passwd* found = nullptr;
    while (fgetpwent_r(passwords, &entry, line, sizeof line, &found) == 0 && entry.pw_uid != uid) {
    }
    (void)fclose(passwords); // read only: a failed close loses nothing
    size_t length = found == nullptr ? 0 : strlen(entry.pw_name);
    bool printable = length > 0 && length <= MAX_USER_NAME && entry.pw_name[0] != '+' &&
                     entry.pw_name[0] != '-';
    for (size_t i = 0; printable && i < length; i++) {
        unsigned char c = static_cast<unsigned char>(entry.pw_name[i]);
        printable = c > 0x20 && c < 0x7F;
    }
    if (printable) {
        memcpy(name, entry.pw_name, length + 1);
    }
    return printable;
}

} // namespace

void DescribeEventSemHolder(const EventSemHolder& holder, char* text, size_t size)
{
    if (size == 0) {
        return;
    }
    char name[MAX_USER_NAME + 1];
    int used = UserNameOf(holder.uid, name)
                   ? snprintf(text, size, "uid %u (%s)", static_cast<unsigned>(holder.uid), name)
                   : snprintf(text, size, "uid %u", static_cast<unsigned>(holder.uid));
    if (used < 0) {
        text[0] = '\0';
        return;
    }
    if (holder.pid > 0 && static_cast<size_t>(used) < size) {
        snprintf(text + used, size - static_cast<size_t>(used), ", pid %ld",
                 static_cast<long>(holder.pid));
    }
}
