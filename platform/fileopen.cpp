// DosOpen on Linux files. A HFILE is the descriptor itself.
//
// OS/2 promises: one call that opens, creates or replaces a file by an OS/2 name, says which
// it did, gives a created or replaced file its initial size, holds the share mode, and hands
// out a handle that child processes do not inherit. OS/2 has no symbolic links, FIFOs or
// device names in its file system. Linux's open(2) does none of the first half on its own and
// has all of the second. The gap is closed here: a name that exists as written is opened at
// once, the open being its only lookup, and any other is resolved first (os2path.cpp), so that
// a create never makes a second spelling of a file; creation is exclusive so that created and
// existed are told apart without a race, a create or replace does not follow a link, the open
// never waits and refuses what is not a regular file, the share mode is held (sharemode.cpp)
// before any truncation, and every handle is close-on-exec.
//
// Linux files also have owners, which OS/2 files have not. A file that another user owns is
// theirs: it is never written (refused as a file that may not be written is, with
// ERROR_ACCESS_DENIED), even by root, who could. Nor is a file created or replaced when it has
// a second name, a hard link planted as a symbolic one would be. A file created or replaced
// gets the protection set for new files (fileprotection.h) before anything is written to it.
//
// OpenExistingFile is such an open of an existing file that also hands out the size and
// protection its look at the file found, for a caller that would otherwise ask again.
#include "platform/doscalls.h"
#include "platform/internal/errors.h"
#include "platform/internal/faultpoint.h"
#include "platform/internal/fileio.h"
#include "platform/internal/os2path.h"
#include "platform/internal/sharemode.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr ULONG OPEN_ACTION_EXISTS_MASK = 0x000F; // what to do when the file exists
constexpr ULONG OPEN_ACTION_NEW_MASK = 0x00F0;    // what to do when it does not
constexpr ULONG OPEN_ACCESS_MASK = 0x0007;
constexpr ULONG OPEN_SHARE_MASK = 0x0070;
constexpr ULONG OPEN_FLAGS_DASD = 0x8000; // open of a whole drive, which this layer has not

// What one DosOpen will do, from its flags and mode.
struct OpenPlan {
    ULONG existsAction; // OPEN_ACTION_FAIL_IF_EXISTS, _OPEN_IF_EXISTS or _REPLACE_IF_EXISTS
    bool createIfNew;   // a missing file is created
    int openFlags;      // flags for open(2), without O_CREAT and O_EXCL
    ShareClaim claim;   // the share mode the open holds
};

// Checks the flags and mode and fills `plan`.
APIRET PlanOpen(ULONG fsOpenFlags, ULONG fsOpenMode, off_t initialSize, OpenPlan& plan)
{
    ULONG existsAction = fsOpenFlags & OPEN_ACTION_EXISTS_MASK;
    ULONG newAction = fsOpenFlags & OPEN_ACTION_NEW_MASK;
    if ((fsOpenFlags & ~(OPEN_ACTION_EXISTS_MASK | OPEN_ACTION_NEW_MASK)) != 0 ||
        existsAction > OPEN_ACTION_REPLACE_IF_EXISTS || newAction > OPEN_ACTION_CREATE_IF_NEW) {
        return ERROR_INVALID_PARAMETER;
    }
    if ((fsOpenMode & OPEN_FLAGS_DASD) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    ULONG access = fsOpenMode & OPEN_ACCESS_MASK;
    ULONG share = fsOpenMode & OPEN_SHARE_MASK;
    if (access > OPEN_ACCESS_READWRITE || share < OPEN_SHARE_DENYREADWRITE ||
        share > OPEN_SHARE_DENYNONE) {
        return ERROR_INVALID_ACCESS;
    }
    bool replaces = existsAction == OPEN_ACTION_REPLACE_IF_EXISTS;
    bool creates = newAction == OPEN_ACTION_CREATE_IF_NEW;
    // Truncating and sizing a file are writes; a read-only open cannot make them.
    if (access == OPEN_ACCESS_READONLY && (replaces || (creates && initialSize > 0))) {
        return ERROR_INVALID_ACCESS;
    }

    plan.existsAction = existsAction;
    plan.createIfNew = creates;
    int accessFlags = access == OPEN_ACCESS_READONLY    ? O_RDONLY
                      : access == OPEN_ACCESS_WRITEONLY ? O_WRONLY
                                                        : O_RDWR;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a peer; it is refused afterwards.
    plan.openFlags = accessFlags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if ((fsOpenMode & OPEN_FLAGS_WRITE_THROUGH) != 0) {
        plan.openFlags |= O_DSYNC;
    }
    // OS/2 has no symbolic links: what creates or replaces must never write through one
    // planted under the file's name.
    if (creates || replaces) {
        plan.openFlags |= O_NOFOLLOW;
    }
    plan.claim.hasRead = access != OPEN_ACCESS_WRITEONLY;
    plan.claim.hasWrite = access != OPEN_ACCESS_READONLY;
    plan.claim.deniesRead = share == OPEN_SHARE_DENYREAD || share == OPEN_SHARE_DENYREADWRITE;
    plan.claim.deniesWrite = share == OPEN_SHARE_DENYWRITE || share == OPEN_SHARE_DENYREADWRITE;
    return NO_ERROR;
}

int OpenRetryingInterrupts(const char* path, int flags, mode_t permissions)
{
    for (;;) {
        int fd = open(path, flags, permissions);
        if (fd >= 0 || errno != EINTR) {
            return fd;
        }
    }
}

// The code for a name that is not there: a missing directory on the way is
// ERROR_PATH_NOT_FOUND, a missing file in an existing directory ERROR_FILE_NOT_FOUND.
APIRET NotFoundCode(const char* path)
{
    char parent[PATH_MAX];
    size_t length = strlen(path);
    memcpy(parent, path, length + 1);
    while (length > 1 && parent[length - 1] == '/') {
        parent[--length] = '\0';
    }
    char* lastSeparator = strrchr(parent, '/');
    if (lastSeparator == nullptr) {
        strcpy(parent, ".");
    } else if (lastSeparator == parent) {
        parent[1] = '\0';
    } else {
        *lastSeparator = '\0';
    }
    struct stat info;
    if (stat(parent, &info) == 0 && S_ISDIR(info.st_mode)) {
        return ERROR_FILE_NOT_FOUND;
    }
    return ERROR_PATH_NOT_FOUND;
}

APIRET OpenError(int err, const char* path)
{
    if (err == ENOENT) {
        return NotFoundCode(path);
    }
    return Os2ErrorFromErrno(err, ERROR_OPEN_FAILED);
}

// Opens the existing file or creates a new one, as the plan says; `knownMissing` when an open
// of `path` has just found nothing and the plan creates. Whether the file was created is known
// without a race: a create is always exclusive, and a file that appears between the two tries
// is opened as existing on the next round.
APIRET OpenOrCreate(const char* path, const OpenPlan& plan, bool knownMissing, int* fd,
                    bool* created)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        if (plan.existsAction != OPEN_ACTION_FAIL_IF_EXISTS && !(knownMissing && attempt == 0)) {
            int opened = OpenRetryingInterrupts(path, plan.openFlags, 0);
            if (opened >= 0) {
                *fd = opened;
                *created = false;
                return NO_ERROR;
            }
            if (errno != ENOENT || !plan.createIfNew) {
                return OpenError(errno, path);
            }
        } else if (!plan.createIfNew) {
            // Neither action opens anything: whether the name exists decides the code.
            struct stat info;
            if (lstat(path, &info) == 0) {
                return ERROR_OPEN_FAILED;
            }
            return OpenError(errno, path);
        }
        int opened = OpenRetryingInterrupts(path, plan.openFlags | O_CREAT | O_EXCL,
                                            CreationPermissions());
        if (opened >= 0) {
            *fd = opened;
            *created = true;
            return NO_ERROR;
        }
        if (errno != EEXIST) {
            return OpenError(errno, path);
        }
        if (plan.existsAction == OPEN_ACTION_FAIL_IF_EXISTS) {
            return ERROR_OPEN_FAILED;
        }
    }
    // The name came and went twice between the tries.
    return ERROR_OPEN_FAILED;
}

// Opens the name as written when it exists so (most names do, and the open is then their only
// lookup); any other is resolved first, without regard to case, and then opened or created.
APIRET OpenByName(const LinuxPath& written, const OpenPlan& plan, int* fd, bool* created)
{
    bool opensExisting = plan.existsAction != OPEN_ACTION_FAIL_IF_EXISTS;
    int openError = 0;
    if (opensExisting) {
        int opened = OpenRetryingInterrupts(written.text, plan.openFlags, 0);
        if (opened >= 0) {
            *fd = opened;
            *created = false;
            return NO_ERROR;
        }
        openError = errno;
        if (openError != ENOENT && openError != ENOTDIR) {
            return OpenError(openError, written.text);
        }
    }
    LinuxPath path;
    APIRET rc = ResolveWrittenPath(written, path);
    if (rc != NO_ERROR) {
        return rc;
    }
    // Found in no other spelling either: the open just made has said all there is.
    bool knownMissing = opensExisting && strcmp(path.text, written.text) == 0;
    if (knownMissing && !plan.createIfNew) {
        return OpenError(openError, written.text);
    }
    return OpenOrCreate(path.text, plan, knownMissing, fd, created);
}

// Writing past RLIMIT_FSIZE.
//
// OS/2 promises: a write that cannot be completed returns an error code. Linux also sends
// SIGXFSZ, whose default action ends the process. Ignoring the signal whenever a file is
// opened for writing makes such a write fail with EFBIG instead, which is reported as
// ERROR_DISK_FULL.
APIRET IgnoreFileSizeSignal()
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    if (sigemptyset(&ignore.sa_mask) != 0) {
        return Os2ErrorFromErrno(errno, ERROR_OPEN_FAILED);
    }
    if (sigaction(SIGXFSZ, &ignore, nullptr) != 0) {
        return Os2ErrorFromErrno(errno, ERROR_OPEN_FAILED);
    }
    return NO_ERROR;
}

// Initial size of a created or replaced file.
//
// OS/2 promises: the file has the requested size when the open returns, and a disk without
// room for it fails the open. ftruncate alone only records a size, so the space is allocated
// with fallocate; a file system without fallocate gets the size alone.
APIRET SetInitialSize(int fd, off_t size)
{
    for (;;) {
        if (fallocate(fd, 0, 0, size) == 0) {
            return NO_ERROR;
        }
        if (errno != EINTR) {
            break;
        }
    }
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
        if (ftruncate(fd, size) == 0) {
            return NO_ERROR;
        }
    }
    APIRET rc = Os2ErrorFromErrno(errno, ERROR_WRITE_FAULT);
    // Give back what a failed allocation may have taken; the open fails with rc either way.
    if (ftruncate(fd, 0) != 0) {
        // The allocation's error stays the one reported.
    }
    return rc;
}

// Everything an open does between getting the descriptor and handing it out: refuse what is
// not a file, hold the share mode, then truncate and size the file as the action says.
APIRET PrepareOpenedFile(int fd, const OpenPlan& plan, bool created, off_t initialSize,
                         struct stat& info)
{
    if (fstat(fd, &info) != 0) {
        return Os2ErrorFromErrno(errno, ERROR_OPEN_FAILED);
    }
    // Directories, FIFOs and devices are not files an OS/2 program could open by this name.
    if (!S_ISREG(info.st_mode)) {
        return ERROR_ACCESS_DENIED;
    }
    bool replaced = !created && plan.existsAction == OPEN_ACTION_REPLACE_IF_EXISTS;
    if (!created && plan.claim.hasWrite && info.st_uid != geteuid()) {
        return ERROR_ACCESS_DENIED;
    }
    if (!created && (replaced || plan.createIfNew) && info.st_nlink > 1) {
        return ERROR_ACCESS_DENIED;
    }
    // The open set no other status flag that F_SETFL changes (append, async, direct, no
    // access time), so setting them from the plan clears O_NONBLOCK alone.
    if (fcntl(fd, F_SETFL, plan.openFlags & ~O_NONBLOCK) != 0) {
        return Os2ErrorFromErrno(errno, ERROR_OPEN_FAILED);
    }
    if (plan.claim.hasWrite) {
        APIRET rc = IgnoreFileSizeSignal();
        if (rc != NO_ERROR) {
            return rc;
        }
    }
    // The share check comes before any truncation: a refused open leaves the file as it was.
    APIRET rc = ClaimShareMode(fd, plan.claim);
    if (rc != NO_ERROR) {
        return rc;
    }
    if (created || replaced) {
        rc = ProtectNewFile(fd);
        if (rc != NO_ERROR) {
            return rc;
        }
    }
    if (replaced && ftruncate(fd, 0) != 0) {
        return Os2ErrorFromErrno(errno, ERROR_WRITE_FAULT);
    }
    if ((created || replaced) && initialSize > 0) {
        return SetInitialSize(fd, initialSize);
    }
    return NO_ERROR;
}

// Closes a descriptor whose open failed; the open's own error is the one reported.
void CloseAfterFailedOpen(int fd)
{
    if (close(fd) != 0) {
        // Nothing more to undo: the descriptor is released either way.
    }
}

} // namespace

APIRET OpenFileForOs2(PCSZ os2Name, off_t initialSize, ULONG fsOpenFlags, ULONG fsOpenMode,
                      int* fd, ULONG* action, struct stat* found)
{
    OpenPlan plan;
    APIRET rc = PlanOpen(fsOpenFlags, fsOpenMode, initialSize, plan);
    if (rc != NO_ERROR) {
        return rc;
    }
    LinuxPath written;
    rc = LinuxPathAsWritten(os2Name, written);
    if (rc != NO_ERROR) {
        return rc;
    }
    int opened = -1;
    bool created = false;
    rc = OpenByName(written, plan, &opened, &created);
    if (rc != NO_ERROR) {
        return rc;
    }
    struct stat info;
    rc = PrepareOpenedFile(opened, plan, created, initialSize, info);
    if (rc != NO_ERROR) {
        CloseAfterFailedOpen(opened);
        return rc;
    }
    if (found != nullptr) {
        *found = info;
    }
    *fd = opened;
    if (created) {
        *action = FILE_CREATED;
    } else if (plan.existsAction == OPEN_ACTION_REPLACE_IF_EXISTS) {
        *action = FILE_TRUNCATED;
    } else {
        *action = FILE_EXISTED;
    }
    return NO_ERROR;
}

APIRET DosOpen(PCSZ pszFileName, PHFILE phf, PULONG pulAction, ULONG cbFile, ULONG ulAttribute,
               ULONG fsOpenFlags, ULONG fsOpenMode, PEAOP2 peaop2)
{
    PLATFORM_FAULT_POINT(CALL_DosOpen);
    if (pszFileName == nullptr || phf == nullptr || pulAction == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // Extended attributes are not kept on Linux files; a caller that gives some would lose them.
    if (peaop2 != nullptr) {
        return ERROR_NOT_SUPPORTED;
    }
    // File attributes (read-only, hidden, system, archive) have no use here: a new file gets
    // the usual permissions less the umask.
    (void)ulAttribute;
    int fd = -1;
    ULONG action = 0;
    APIRET rc = OpenFileForOs2(pszFileName, static_cast<off_t>(cbFile), fsOpenFlags, fsOpenMode,
                               &fd, &action);
    if (rc != NO_ERROR) {
        return rc;
    }
    *phf = static_cast<HFILE>(fd);
    *pulAction = action;
    return NO_ERROR;
}

APIRET OpenExistingFile(PCSZ pszFileName, ULONG fsOpenMode, PHFILE phf,
                        FileProtection* protection, uint64_t* size)
{
    PLATFORM_FAULT_POINT(CALL_DosOpen);
    if (pszFileName == nullptr || phf == nullptr || protection == nullptr || size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    int fd = -1;
    ULONG action = 0;
    struct stat info;
    APIRET rc = OpenFileForOs2(pszFileName, 0, OPEN_ACTION_OPEN_IF_EXISTS, fsOpenMode, &fd,
                               &action, &info);
    if (rc != NO_ERROR) {
        return rc;
    }
    *phf = static_cast<HFILE>(fd);
    *protection = ProtectionOfFile(info);
    *size = static_cast<uint64_t>(info.st_size);
    return NO_ERROR;
}
