// The protection given to the files this process creates or replaces (fileprotection.h), and
// the steps by which an open file gets one.
//
// A file must never be more open than its protection, not even for a moment: another user who
// opens it in that moment keeps the descriptor. So a file is first closed to all but its owner,
// then given its group, and only then opened to the group and others as the protection says.
#include "platform/fileprotection.h"

#include "platform/internal/errors.h"
#include "platform/internal/faultpoint.h"
#include "platform/internal/fileio.h"
#include "platform/os2error.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t PROTECTION_BITS = 0644;
constexpr mode_t UNPROTECTED_CREATION = 0666; // as Linux creates files, less the umask

// The protection DosOpen gives, when one is set.
struct NewFileProtection {
    std::mutex lock;
    bool set;              // SetNewFileProtection was called and not cleared since
    FileProtection chosen; // what it was given
};

NewFileProtection newFileProtection;

// The process's umask, read without changing it where the kernel shows it in /proc; otherwise
// set and put back at once.
mode_t CurrentUmask()
{
    FILE* status = fopen("/proc/self/status", "re");
    if (status != nullptr) {
        char line[128];
        unsigned int mask = 0;
        bool found = false;
        while (!found && fgets(line, sizeof line, status) != nullptr) {
            found = sscanf(line, "Umask: %o", &mask) == 1;
        }
        if (fclose(status) != 0) {
            // Only read from; the value found stands.
        }
        if (found) {
            return static_cast<mode_t>(mask);
        }
    }
    mode_t mask = umask(077);
    umask(mask);
    return mask;
}

// The protection set for new files; false when none is.
bool NewFileProtectionOf(FileProtection* protection)
{
    std::lock_guard<std::mutex> guard(newFileProtection.lock);
    if (!newFileProtection.set) {
        return false;
    }
    *protection = newFileProtection.chosen;
    return true;
}

} // namespace

APIRET SetNewFileProtection(const FileProtection& protection)
{
    if ((protection.permissions & ~PROTECTION_BITS) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> guard(newFileProtection.lock);
    newFileProtection.chosen = protection;
    newFileProtection.chosen.permissions |= FILE_PROTECTION_OWNER;
    newFileProtection.set = true;
    return NO_ERROR;
}

void ClearNewFileProtection()
{
    std::lock_guard<std::mutex> guard(newFileProtection.lock);
    newFileProtection.set = false;
}

APIRET QueryFileProtectionAndSize(HFILE hFile, FileProtection* protection, uint64_t* size)
{
    PLATFORM_FAULT_POINT(CALL_QueryFileProtection);
    if (protection == nullptr || size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (hFile > static_cast<HFILE>(INT32_MAX)) {
        return ERROR_INVALID_HANDLE;
    }
    struct stat info;
    if (fstat(static_cast<int>(hFile), &info) != 0) {
        return Os2ErrorFromErrno(errno, ERROR_INVALID_HANDLE);
    }
    *protection = ProtectionOfFile(info);
    *size = static_cast<uint64_t>(info.st_size);
    return NO_ERROR;
}

APIRET QueryFileProtection(HFILE hFile, FileProtection* protection)
{
    uint64_t size = 0;
    return QueryFileProtectionAndSize(hFile, protection, &size);
}

FileProtection ProtectionOfFile(const struct stat& info)
{
    FileProtection protection;
    protection.permissions =
        FILE_PROTECTION_OWNER | (static_cast<ULONG>(info.st_mode) &
                                 (FILE_PROTECTION_GROUP_READ | FILE_PROTECTION_OTHERS_READ));
    protection.group = static_cast<ULONG>(info.st_gid);
    return protection;
}

mode_t CreationPermissions()
{
    FileProtection protection;
    return NewFileProtectionOf(&protection) ? FILE_PROTECTION_OWNER : UNPROTECTED_CREATION;
}

APIRET GiveFileProtection(int fd, const FileProtection& protection)
{
    mode_t wanted = static_cast<mode_t>(protection.permissions & PROTECTION_BITS) & ~CurrentUmask();
    // Closed first, so that neither the old group nor others may open it meanwhile.
    if (fchmod(fd, wanted & FILE_PROTECTION_OWNER) != 0) {
        return Os2ErrorFromErrno(errno, ERROR_ACCESS_DENIED);
    }
    if ((wanted & FILE_PROTECTION_GROUP_READ) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(protection.group)) != 0) {
        // Only a member of the group (or root) may give a file to it: without the group the
        // file stays closed to it.
        if (errno != EPERM) {
            return Os2ErrorFromErrno(errno, ERROR_ACCESS_DENIED);
        }
        wanted &= ~static_cast<mode_t>(FILE_PROTECTION_GROUP_READ);
    }
    if (fchmod(fd, wanted) != 0) {
        return Os2ErrorFromErrno(errno, ERROR_ACCESS_DENIED);
    }
    return NO_ERROR;
}

APIRET ProtectNewFile(int fd)
{
    FileProtection protection;
    if (!NewFileProtectionOf(&protection)) {
        return NO_ERROR;
    }
    return GiveFileProtection(fd, protection);
}
