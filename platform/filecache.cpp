// DosSetFileCache: sync_file_range to start the write-back, posix_fadvise(POSIX_FADV_DONTNEED)
// to give back the pages already written. A spooler that writes gigabytes would otherwise fill
// the page cache with pages nobody reads, each newly allocated (and, on a virtual machine whose
// host backs memory lazily, first touched at a high price), while the pages it gave up were
// freed elsewhere.
#include "platform/doscalls.h"
#include "platform/internal/errors.h"
#include "platform/internal/faultpoint.h"
#include "platform/internal/fileio.h"

#include <cerrno>
#include <fcntl.h>

APIRET DosSetFileCache(HFILE hFile, ULONG flags)
{
    PLATFORM_FAULT_POINT(CALL_DosSetFileCache);
    if ((flags & ~(FILE_CACHE_START_WRITE | FILE_CACHE_FORGET)) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    int fd = -1;
    if (!DescriptorOfHandle(hFile, &fd)) {
        return ERROR_INVALID_HANDLE;
    }
    if ((flags & FILE_CACHE_START_WRITE) != 0 &&
        sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) {
        return Os2ErrorFromErrno(errno, ERROR_WRITE_FAULT);
    }
    if ((flags & FILE_CACHE_FORGET) != 0) {
        int rc = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        if (rc != 0) {
            return Os2ErrorFromErrno(rc, ERROR_INVALID_HANDLE);
        }
    }
    return NO_ERROR;
}
