// errno to OS/2 return codes, one table for the whole layer.
#include "platform/internal/errors.h"

#include "platform/os2error.h"

#include <cerrno>
#include <cstddef>

namespace {

// One errno and the OS/2 code that reports it.
struct ErrnoMapping {
    int err;     // the errno value
    APIRET code; // the OS/2 return code for it
};

// ENOENT is the file's code: an open that finds the directory missing reports
// ERROR_PATH_NOT_FOUND itself, since only it knows which component failed.
// ELOOP comes from an open refusing a symbolic link as the last component; OS/2 has no links,
// so the name is one the caller may not open.
// ENXIO comes only from opening something that is not a file (a FIFO without a reader, a
// socket, a missing device); such names are refused like a directory.
// EIO is absent on purpose: whether it is a read or a write fault is the caller's fallback.
constexpr ErrnoMapping ERRNO_MAPPINGS[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {ELOOP, ERROR_ACCESS_DENIED},
    {ENXIO, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EROFS, ERROR_WRITE_PROTECT},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EEXIST, ERROR_FILE_EXISTS},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EINTR, ERROR_INTERRUPT},
    {ENOSPC, ERROR_DISK_FULL},
    {EFBIG, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
};

} // namespace

APIRET Os2ErrorFromErrno(int err, APIRET fallback)
{
    for (const ErrnoMapping& mapping : ERRNO_MAPPINGS) {
        if (mapping.err == err) {
            return mapping.code;
        }
    }
    return fallback;
}
