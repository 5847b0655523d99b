// The names of users and groups, for what keltrace shows.
#pragma once

#include <string>
#include <sys/types.h>

// The name of a user or group, empty when it has none.
std::string UserName(uid_t user);
std::string GroupName(gid_t group);

// "name (number)", or the number alone for an id without a name.
std::string NamedId(const std::string& name, unsigned id);
