// Who holds a semaphore name.
//
// OS/2 names a semaphore's holder nowhere; here a name can be taken by any process of the
// machine (an abstract socket name has no owner but its socket), so the programs must be able
// to say who holds one they were refused. The kernel records the user and the process of a
// listening unix-domain socket when it begins to listen and hands them to every process that
// connects (SO_PEERCRED): a connection that is closed at once, with nothing sent, tells who
// holds the name without asking the holder anything.
//
// User names come from /etc/passwd, read here, not through the name service: the spooler's
// watcher thread asks on a small stack, where loading the service's modules is no safe step.
#include "platform/semholder.h"

#include "platform/internal/errors.h"
#include "platform/os2error.h"
#include "platform/internal/semname.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

namespace {

constexpr const char* PASSWORD_FILE = "/etc/passwd";
// Longest user name shown; longer entries are no name a user chose and are left out.
constexpr size_t MAX_USER_NAME = 64;
// Longest line of the password file read; the search ends at a longer one.
constexpr size_t MAX_PASSWORD_LINE = 1024;

// A descriptor of this file only; its close has nothing to report.
void CloseConnection(int fd)
{
    if (close(fd) != 0) {
        return;
    }
}

// The name of user `uid` in /etc/passwd, if it has a printable one. An entry that names
// another service ("+name", "-name") is no user's name.
bool UserNameOf(uid_t uid, char* name, size_t size)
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
    // Read only: a failed close loses nothing.
    if (fclose(passwords) != 0) {
    }
    size_t length = found == nullptr ? 0 : strlen(entry.pw_name);
    bool printable = length > 0 && length <= MAX_USER_NAME && length < size &&
                     entry.pw_name[0] != '+' && entry.pw_name[0] != '-';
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

int ConnectToHolder(const struct sockaddr_un& address, socklen_t addressLength,
                    EventSemHolder* holder, APIRET* rc)
{
    // Nonblocking, so that a holder whose backlog is full cannot hold the connect.
    int connection = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connection < 0) {
        *rc = Os2ErrorFromErrno(errno, ERROR_TOO_MANY_OPEN_FILES);
        return -1;
    }
    if (connect(connection, reinterpret_cast<const struct sockaddr*>(&address), addressLength) !=
        0) {
        int err = errno;
        CloseConnection(connection);
        if (err == ECONNREFUSED || err == ENOENT) {
            *rc = ERROR_SEM_NOT_FOUND;
        } else if (err == EAGAIN) {
            *rc = ERROR_TIMEOUT;
        } else {
            *rc = Os2ErrorFromErrno(err, ERROR_SEM_NOT_FOUND);
        }
        return -1;
    }
    struct ucred listener = {};
    socklen_t listenerLength = sizeof listener;
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &listener, &listenerLength) != 0) {
        *rc = Os2ErrorFromErrno(errno, ERROR_ACCESS_DENIED);
        CloseConnection(connection);
        return -1;
    }
    holder->uid = listener.uid;
    holder->pid = listener.pid;
    return connection;
}

APIRET QueryEventSemHolder(PCSZ pszName, EventSemHolder* holder)
{
    if (pszName == nullptr || holder == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    struct sockaddr_un address = {};
    socklen_t addressLength = 0;
    APIRET rc = SemaphoreAddressOf(pszName, &address, &addressLength);
    if (rc != NO_ERROR) {
        return rc;
    }
    int connection = ConnectToHolder(address, addressLength, holder, &rc);
    if (connection < 0) {
        return rc;
    }
    // The holder sees a connection that ends without a request, which it drops.
    CloseConnection(connection);
    return NO_ERROR;
}

void DescribeEventSemHolder(const EventSemHolder& holder, char* text, size_t size)
{
    if (size == 0) {
        return;
    }
    char name[MAX_USER_NAME + 1];
    int used = UserNameOf(holder.uid, name, sizeof name)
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
