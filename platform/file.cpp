// DosRead, DosWrite, DosSetFilePtr and DosClose on Linux file descriptors; a HFILE is the
// descriptor itself.
//
// OS/2 promises: a read returns the bytes asked for unless the file ends first (then it
// succeeds with fewer), and a write either writes every byte or returns an error. Linux may
// transfer fewer bytes than asked at any time, or be interrupted by a signal. The transfers
// therefore loop, retrying EINTR, until done, at end of file, or at an error; the callers
// never look at a short count.
//
// A move of the file pointer followed by a write takes two system calls where Linux needs one
// (pwrite). DosSetFilePtrAndWrite makes that one call and still tells the two apart: a handle
// and a position are checked first, as the move checks them, and of pwrite's errors those that
// lseek would have given (a descriptor that is not open, a file that cannot seek) are the
// move's; the rest are the write's. DosOpen never opens a file to append, where pwrite would
// append.
#include "platform/doscalls.h"
#include "platform/internal/errors.h"
#include "platform/internal/faultpoint.h"
#include "platform/internal/fileio.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool DescriptorOfHandle(HFILE hFile, int* fd)
{
    if (hFile > static_cast<HFILE>(INT_MAX)) {
        return false;
    }
    *fd = static_cast<int>(hFile);
    return true;
}

APIRET ReadFromFile(int fd, void* buffer, ULONG count, ULONG* got, off_t* offset)
{
    char* bytes = static_cast<char*>(buffer);
    ULONG total = 0;
    while (total < count) {
        ssize_t transferred = offset == nullptr
                                  ? read(fd, bytes + total, count - total)
                                  : pread(fd, bytes + total, count - total, *offset);
        if (transferred > 0) {
            total += static_cast<ULONG>(transferred);
            if (offset != nullptr) {
                *offset += transferred;
            }
            continue;
        }
        if (transferred == 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        *got = total;
        return Os2ErrorFromErrno(errno, ERROR_READ_FAULT);
    }
    *got = total;
    return NO_ERROR;
}

APIRET WriteToFile(int fd, const void* buffer, ULONG count, ULONG* written)
{
    const char* bytes = static_cast<const char*>(buffer);
    ULONG total = 0;
    while (total < count) {
        ssize_t transferred = write(fd, bytes + total, count - total);
        if (transferred > 0) {
            total += static_cast<ULONG>(transferred);
            continue;
        }
        if (transferred < 0 && errno == EINTR) {
            continue;
        }
        *written = total;
        // A write that makes no progress without an error would loop for ever.
        if (transferred == 0) {
            return ERROR_WRITE_FAULT;
        }
        return Os2ErrorFromErrno(errno, ERROR_WRITE_FAULT);
    }
    *written = total;
    return NO_ERROR;
}

APIRET CloseFile(int fd)
{
    // Never retried: Linux has released the descriptor even when close reports EINTR.
    if (close(fd) != 0) {
        return Os2ErrorFromErrno(errno, ERROR_WRITE_FAULT);
    }
    return NO_ERROR;
}

APIRET DosRead(HFILE hFile, PVOID pBuffer, ULONG cbRead, PULONG pcbActual)
{
    PLATFORM_FAULT_POINT(CALL_DosRead);
    if (pcbActual == nullptr || (pBuffer == nullptr && cbRead > 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    int fd = -1;
    if (!DescriptorOfHandle(hFile, &fd)) {
        return ERROR_INVALID_HANDLE;
    }
    return ReadFromFile(fd, pBuffer, cbRead, pcbActual);
}

APIRET DosWrite(HFILE hFile, const void* pBuffer, ULONG cbWrite, PULONG pcbActual)
{
    PLATFORM_FAULT_POINT(CALL_DosWrite);
    if (pBuffer == nullptr && cbWrite > 0) {
        return ERROR_INVALID_PARAMETER;
    }
    int fd = -1;
    if (!DescriptorOfHandle(hFile, &fd)) {
        return ERROR_INVALID_HANDLE;
    }
    ULONG written = 0;
    APIRET rc = WriteToFile(fd, pBuffer, cbWrite, &written);
    if (pcbActual != nullptr) {
        *pcbActual = written;
    }
    return rc;
}

APIRET DosSetFilePtr(HFILE hFile, LONG ib, ULONG method, PULONG ibActual)
{
    PLATFORM_FAULT_POINT(CALL_DosSetFilePtr);
    if (ibActual == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    int fd = -1;
    if (!DescriptorOfHandle(hFile, &fd)) {
        return ERROR_INVALID_HANDLE;
    }
    // The new position is worked out first, so that a refused move leaves the pointer where
    // it was.
    off_t origin = 0;
    if (method == FILE_CURRENT) {
        origin = lseek(fd, 0, SEEK_CUR);
        if (origin < 0) {
            return Os2ErrorFromErrno(errno, ERROR_SEEK);
        }
    } else if (method == FILE_END) {
        struct stat info;
        if (fstat(fd, &info) != 0) {
            return Os2ErrorFromErrno(errno, ERROR_SEEK);
        }
        origin = info.st_size;
    } else if (method != FILE_BEGIN) {
        return ERROR_INVALID_FUNCTION;
    }
    off_t position = origin + ib;
    if (position < 0) {
        return ERROR_NEGATIVE_SEEK;
    }
    // The position must be one that *ibActual can report.
    if (position > static_cast<off_t>(UINT32_MAX)) {
        return ERROR_SEEK;
    }
    if (lseek(fd, position, SEEK_SET) < 0) {
        return Os2ErrorFromErrno(errno, ERROR_SEEK);
    }
    *ibActual = static_cast<ULONG>(position);
    return NO_ERROR;
}

// The code the move to the write's position would have failed with, for a pwrite that failed
// with `error` before writing a byte; NO_ERROR when the move would have succeeded.
static APIRET MoveFailureOf(int fd, int error)
{
    if (error == ESPIPE) {
        return Os2ErrorFromErrno(error, ERROR_SEEK);
    }
    // pwrite's EBADF is also a descriptor open for reading only, which lseek takes.
    if (error == EBADF && fcntl(fd, F_GETFD) < 0) {
        return Os2ErrorFromErrno(EBADF, ERROR_SEEK);
    }
    return NO_ERROR;
}

// Writes all `count` bytes at `position` or returns an error; *written is what was written,
// also on error. *moveRc is the code of a failure that the move to `position` would have had.
static APIRET WriteToFileAt(int fd, off_t position, const void* buffer, ULONG count,
                            ULONG* written, APIRET* moveRc)
{
    const char* bytes = static_cast<const char*>(buffer);
    ULONG total = 0;
    *moveRc = NO_ERROR;
    // Nothing to write: the move alone is checked, without moving the pointer.
    if (count == 0 && lseek(fd, 0, SEEK_CUR) < 0) {
        *moveRc = Os2ErrorFromErrno(errno, ERROR_SEEK);
    }
    while (*moveRc == NO_ERROR && total < count) {
        ssize_t transferred = pwrite(fd, bytes + total, count - total, position + total);
        if (transferred > 0) {
            total += static_cast<ULONG>(transferred);
            continue;
        }
        if (transferred < 0 && errno == EINTR) {
            continue;
        }
        *written = total;
        if (transferred == 0) {
            return ERROR_WRITE_FAULT;
        }
        int error = errno;
        if (total == 0) {
            *moveRc = MoveFailureOf(fd, error);
        }
        if (*moveRc == NO_ERROR) {
            return Os2ErrorFromErrno(error, ERROR_WRITE_FAULT);
        }
    }
    *written = total;
    return *moveRc;
}

APIRET DosSetFilePtrAndWrite(HFILE hFile, LONG ib, const void* pBuffer, ULONG cbWrite,
                             PULONG pcbActual, PULONG pSetFilePtrRc)
{
    if (pSetFilePtrRc == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *pSetFilePtrRc = NO_ERROR;
#ifdef KEL_TEST_PLATFORM
    APIRET injected = NO_ERROR;
    if (TakeInjectedFault(CALL_DosSetFilePtr, &injected)) {
        *pSetFilePtrRc = injected;
        return injected;
    }
    if (TakeInjectedFault(CALL_DosWrite, &injected)) {
        return injected;
    }
#endif
    int fd = -1;
    if (!DescriptorOfHandle(hFile, &fd)) {
        *pSetFilePtrRc = ERROR_INVALID_HANDLE;
    } else if (ib < 0) {
        *pSetFilePtrRc = ERROR_NEGATIVE_SEEK;
    }
    if (*pSetFilePtrRc != NO_ERROR) {
        return *pSetFilePtrRc;
    }
    if (pBuffer == nullptr && cbWrite > 0) {
        return ERROR_INVALID_PARAMETER;
    }
    ULONG written = 0;
    APIRET rc = WriteToFileAt(fd, ib, pBuffer, cbWrite, &written, pSetFilePtrRc);
    if (pcbActual != nullptr) {
        *pcbActual = written;
    }
    return rc;
}

APIRET DosClose(HFILE hFile)
{
    PLATFORM_FAULT_POINT(CALL_DosClose);
    int fd = -1;
    if (!DescriptorOfHandle(hFile, &fd)) {
        return ERROR_INVALID_HANDLE;
    }
    return CloseFile(fd);
}
