// DosCopy of one file's contents.
//
// OS/2 promises: the target gets the source's contents, an existing target is replaced only
// when DCPY_EXISTING is given, and (having no symbolic links) a copy never writes through one
// planted under the target's name. Linux has no copy call with these rules, so both files are
// opened through the same routine as DosOpen (names found without regard to case, the target
// created or replaced without following a link, share modes held: nobody writes the source
// and nobody touches the target meanwhile) and the bytes are moved as CopyFileBytes moves them
// (bytecopy.cpp), inside the kernel where it can. OS/2 copies a
// file's attributes with it; here the target takes the source's protection (its read bits for
// group and others, and its group), before the first byte is copied, so that a copy is never
// more open than its source.
#include "platform/doscalls.h"
#include "platform/internal/errors.h"
#include "platform/internal/faultpoint.h"
#include "platform/internal/fileio.h"
#include "platform/internal/os2path.h"

#include <cerrno>
#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// True when `os2Target` already names the file open as `sourceFd`. Share modes refuse such a
// copy; this check also holds where the file system cannot keep share modes, since replacing
// the target would empty the source.
bool TargetIsSource(int sourceFd, PCSZ os2Target)
{
    LinuxPath targetPath;
    if (LinuxPathFromOs2Name(os2Target, targetPath) != NO_ERROR) {
        return false;
    }
    struct stat source;
    struct stat target;
    if (fstat(sourceFd, &source) != 0 || lstat(targetPath.text, &target) != 0) {
        return false;
    }
    return source.st_dev == target.st_dev && source.st_ino == target.st_ino;
}

// Closes a descriptor on a path that already fails; that failure is the one reported.
void CloseAfterFailedCopy(int fd)
{
    if (close(fd) != 0) {
        // The descriptor is released either way.
    }
}

} // namespace

APIRET DosCopy(PCSZ pszSource, PCSZ pszTarget, ULONG option)
{
    PLATFORM_FAULT_POINT(CALL_DosCopy);
    if (pszSource == nullptr || pszTarget == nullptr || (option & ~DCPY_EXISTING) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    int sourceFd = -1;
    ULONG action = 0;
    APIRET rc = OpenFileForOs2(pszSource, 0, OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS,
                               OPEN_ACCESS_READONLY | OPEN_SHARE_DENYWRITE, &sourceFd, &action);
    if (rc != NO_ERROR) {
        return rc;
    }
    struct stat sourceInfo;
    if (fstat(sourceFd, &sourceInfo) != 0) {
        rc = Os2ErrorFromErrno(errno, ERROR_READ_FAULT);
        CloseAfterFailedCopy(sourceFd);
        return rc;
    }
    if (TargetIsSource(sourceFd, pszTarget)) {
        CloseAfterFailedCopy(sourceFd);
        return ERROR_SHARING_VIOLATION;
    }
    ULONG existsAction = (option & DCPY_EXISTING) != 0 ? OPEN_ACTION_REPLACE_IF_EXISTS
                                                       : OPEN_ACTION_FAIL_IF_EXISTS;
    // The target is created at the source's size, so that a disk without room for the copy
    // fails here rather than halfway.
    int targetFd = -1;
    rc = OpenFileForOs2(pszTarget, sourceInfo.st_size, existsAction | OPEN_ACTION_CREATE_IF_NEW,
                        OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYREADWRITE, &targetFd, &action);
    if (rc != NO_ERROR) {
        CloseAfterFailedCopy(sourceFd);
        // An existing target without DCPY_EXISTING is refused as OS/2 refuses it.
        return rc == ERROR_OPEN_FAILED ? ERROR_ACCESS_DENIED : rc;
    }
    rc = GiveFileProtection(targetFd, ProtectionOfFile(sourceInfo));
    uint64_t copied = 0;
    if (rc == NO_ERROR) {
        // Up to the source's end, wherever that is now.
        rc = CopyBetweenFiles(sourceFd, nullptr, targetFd, UINT64_MAX, &copied);
    }
    // The target ends where the source did, also if the source shrank since it was measured.
    if (rc == NO_ERROR && ftruncate(targetFd, static_cast<off_t>(copied)) != 0) {
        rc = Os2ErrorFromErrno(errno, ERROR_WRITE_FAULT);
    }
    if (rc != NO_ERROR) {
        CloseAfterFailedCopy(targetFd);
        CloseAfterFailedCopy(sourceFd);
        return rc;
    }
    rc = CloseFile(targetFd);
    if (rc != NO_ERROR) {
        CloseAfterFailedCopy(sourceFd);
        return rc;
    }
    return CloseFile(sourceFd);
}
