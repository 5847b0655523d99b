// CopyFileBytes and CopyFileBytesAt, and the copy of contents that DosCopy shares with them.
//
// OS/2 has no such call: a program reads the bytes into a buffer and writes the buffer out, and
// they cross into the program and back. Linux's copy_file_range moves them inside the kernel
// (where the file system can, it shares them instead), so each byte is copied once. Where the
// kernel or the file system refuses that (EXDEV between file systems, EINVAL, ENOSYS,
// EOPNOTSUPP) the bytes go through a buffer, as DosRead and DosWrite would move them. A copy
// that the kernel ends early without an error is finished through the buffer too, since some
// file systems report no bytes this way where a read gives some.
#include "platform/bytecopy.h"

#include "platform/internal/errors.h"
#include "platform/internal/faultpoint.h"
#include "platform/internal/fileio.h"
#include "platform/internal/testhooks.h"
#include "platform/os2error.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace {

constexpr size_t KERNEL_COPY_CHUNK = 1u << 30;  // bytes asked of one copy_file_range
constexpr ULONG BUFFER_COPY_CHUNK = 64 * 1024; // bytes of one read and write through the buffer

// True when copy_file_range cannot copy between these files, but a read and a write can.
bool KernelCopyRefused(int err)
{
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

// One copy_file_range into the target's position, from the source's position or from
// *sourceOffset; the test build can make it refuse.
ssize_t KernelCopy(int sourceFd, off_t* sourceOffset, int targetFd, size_t count)
{
#ifdef KEL_TEST_PLATFORM
    int refusal = KernelCopyRefusal();
    if (refusal != 0) {
        errno = refusal;
        return -1;
    }
#endif
    return copy_file_range(sourceFd, sourceOffset, targetFd, nullptr, count, 0);
}

// Reads and writes up to `count` bytes through a buffer, from the source's position or from
// *sourceOffset; *copied is what was copied.
APIRET CopyThroughBuffer(int sourceFd, off_t* sourceOffset, int targetFd, uint64_t count,
                         uint64_t* copied)
{
    *copied = 0;
    void* chunk = malloc(BUFFER_COPY_CHUNK);
    if (chunk == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    APIRET rc = NO_ERROR;
    while (*copied < count) {
        ULONG wanted = static_cast<ULONG>(std::min<uint64_t>(count - *copied, BUFFER_COPY_CHUNK));
        ULONG got = 0;
        rc = ReadFromFile(sourceFd, chunk, wanted, &got, sourceOffset);
        if (rc != NO_ERROR || got == 0) {
            break;
        }
        ULONG written = 0;
        rc = WriteToFile(targetFd, chunk, got, &written);
        *copied += written;
        if (rc != NO_ERROR) {
            break;
        }
    }
    free(chunk);
#ifdef KEL_TEST_PLATFORM
    if (*copied > 0) {
        CountBufferedCopy();
    }
#endif
    return rc;
}

} // namespace

APIRET CopyBetweenFiles(int sourceFd, off_t* sourceOffset, int targetFd, uint64_t count,
                        uint64_t* copied)
{
    uint64_t total = 0;
    while (total < count) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(count - total, KERNEL_COPY_CHUNK));
        ssize_t moved = KernelCopy(sourceFd, sourceOffset, targetFd, chunk);
        if (moved > 0) {
            total += static_cast<uint64_t>(moved);
            continue;
        }
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved < 0 && !KernelCopyRefused(errno)) {
            *copied = total;
            return Os2ErrorFromErrno(errno, ERROR_WRITE_FAULT);
        }
        // Refused, or ended early: the buffer takes over where the kernel stopped, and its
        // read tells whether the source has ended.
        break;
    }
    if (total == count) {
        *copied = total;
        return NO_ERROR;
    }
    uint64_t rest = 0;
    APIRET rc = CopyThroughBuffer(sourceFd, sourceOffset, targetFd, count - total, &rest);
    *copied = total + rest;
    return rc;
}

namespace {

// Both calls: from the source's position, or from *offset.
APIRET CopyHandleBytes(HFILE hSource, off_t* offset, HFILE hTarget, ULONG cbCopy,
                       PULONG pcbActual)
{
    PLATFORM_FAULT_POINT(CALL_CopyFileBytes);
    if (pcbActual == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    int sourceFd = -1;
    int targetFd = -1;
    if (!DescriptorOfHandle(hSource, &sourceFd) || !DescriptorOfHandle(hTarget, &targetFd)) {
        return ERROR_INVALID_HANDLE;
    }
    uint64_t copied = 0;
    APIRET rc = CopyBetweenFiles(sourceFd, offset, targetFd, cbCopy, &copied);
    *pcbActual = static_cast<ULONG>(copied);
    return rc;
}

} // namespace

APIRET CopyFileBytes(HFILE hSource, HFILE hTarget, ULONG cbCopy, PULONG pcbActual)
{
    return CopyHandleBytes(hSource, nullptr, hTarget, cbCopy, pcbActual);
}

APIRET CopyFileBytesAt(HFILE hSource, ULONG ulOffset, HFILE hTarget, ULONG cbCopy,
                       PULONG pcbActual)
{
    off_t offset = static_cast<off_t>(ulOffset);
    return CopyHandleBytes(hSource, &offset, hTarget, cbCopy, pcbActual);
}
