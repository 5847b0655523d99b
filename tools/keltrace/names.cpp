/*
 * Looks user and group ids up with the C library's reentrant calls. A failed lookup and an id
 * without an entry both give an empty string, which NamedId turns into the bare number.
 */
#include "tools/keltrace/names.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <vector>

std::string UserName(uid_t user)
{
    std::vector<char> buffer(4096);
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc;
    // ERANGE says the buffer is too small for the entry's strings, so it grows from 4096 to 8192
    // bytes and on, until the call ends in another way.
    while ((rc = getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    // The name is copied out because entry points into buffer, which ends with this function.
    return rc == 0 && found != nullptr ? std::string(entry.pw_name) : std::string();
}

std::string GroupName(gid_t group)
{
    std::vector<char> buffer(4096);
    struct group entry;
    struct group* found = nullptr;
    int rc;
    while ((rc = getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    return rc == 0 && found != nullptr ? std::string(entry.gr_name) : std::string();
}

std::string NamedId(const std::string& name, unsigned id)
{
    return name.empty() ? std::to_string(id) : name + " (" + std::to_string(id) + ")";
}
