/*
 * Creates temporary directories and deletes them again; ScopedTempCwd ties one to its own lifetime
 * by moving the whole process's current directory there and back.
 */
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ftw.h>
#include <unistd.h>
#include <vector>

std::string MakeTempDir()
{
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                          "/kelvard-test-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    char* made = mkdtemp(buffer.data());
    EXPECT_NE(made, nullptr) << "mkdtemp failed for " << pattern;
    return made != nullptr ? std::string(made) : std::string();
}

static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

void RemoveTree(const std::string& path)
{
    if (path.empty()) {
        return;
    }
    // FTW_DEPTH visits a directory after its contents, as remove takes only an empty one; FTW_PHYS
    // has a symbolic link itself removed and not followed.
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

ScopedTempCwd::ScopedTempCwd()
{
    char here[4096];
    if (getcwd(here, sizeof here) != nullptr) {
        previous = here;
    }
    path = MakeTempDir();
    EXPECT_EQ(chdir(path.c_str()), 0) << "chdir " << path;
}

ScopedTempCwd::~ScopedTempCwd()
{
    if (!previous.empty() && chdir(previous.c_str()) != 0) {
        ADD_FAILURE() << "chdir back to " << previous;
    }
    RemoveTree(path);
}
