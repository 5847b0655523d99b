// DosDelete and DosMove.
//
// OS/2 promises: DosDelete removes a file (not a directory); DosMove gives a file a new name in
// the same drive. Names are OS/2 names, resolved as DosOpen resolves them. On OS/2 a move onto
// an existing name fails; here the new name is taken over in one step (rename), so that a file
// written under a temporary name replaces the old one completely or not at all. A symbolic
// link in the way is replaced itself, never written through.
#include "platform/doscalls.h"
#include "platform/internal/errors.h"
#include "platform/internal/faultpoint.h"
#include "platform/internal/os2path.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

APIRET DosDelete(PCSZ pszFile)
{
    PLATFORM_FAULT_POINT(CALL_DosDelete);
    LinuxPath path;
    APIRET rc = LinuxPathFromOs2Name(pszFile, path);
    if (rc != NO_ERROR) {
        return rc;
    }
    struct stat info;
    if (lstat(path.text, &info) == 0 && S_ISDIR(info.st_mode)) {
        return ERROR_ACCESS_DENIED;
    }
    if (unlink(path.text) != 0) {
        return Os2ErrorFromErrno(errno, ERROR_ACCESS_DENIED);
    }
    return NO_ERROR;
}

APIRET DosMove(PCSZ pszOld, PCSZ pszNew)
{
    PLATFORM_FAULT_POINT(CALL_DosMove);
    LinuxPath oldPath;
    APIRET rc = LinuxPathFromOs2Name(pszOld, oldPath);
    if (rc != NO_ERROR) {
        return rc;
    }
    LinuxPath newPath;
    rc = LinuxPathFromOs2Name(pszNew, newPath);
    if (rc != NO_ERROR) {
        return rc;
    }
    if (rename(oldPath.text, newPath.text) != 0) {
        int err = errno;
        struct stat info;
        // The file is there, so what is missing is the new name's directory.
        if (err == ENOENT && lstat(oldPath.text, &info) == 0) {
            return ERROR_PATH_NOT_FOUND;
        }
        return Os2ErrorFromErrno(err, ERROR_ACCESS_DENIED);
    }
    return NO_ERROR;
}
