// Who besides its owner may read a file that this process creates or replaces.
//
// OS/2 files have no owner and no permission bits. Linux gives a new file the permissions its
// creator asks for, less the umask, and a replaced file keeps the ones it had, so a file that
// holds a copy of data only some users may read could let every user read it. A protection set
// here is given to every file that DosOpen creates or replaces, before a byte is written to
// it; DosCopy gives the target the protection of its source.
#pragma once

#include "platform/os2def.h"

#include <cstdint>

// The permission bits of a file, within 0644, and the group that its group bit is for.
struct FileProtection {
    ULONG permissions; // owner read and write always; 0040 the group may read, 0004 others may
    ULONG group;       // the group of 0040; not looked at without it
};

constexpr ULONG FILE_PROTECTION_OWNER = 0600;
constexpr ULONG FILE_PROTECTION_GROUP_READ = 0040;
constexpr ULONG FILE_PROTECTION_OTHERS_READ = 0004;

// From now on DosOpen gives each file it creates or replaces `protection`, less the umask. A
// group bit for a group the process may not give a file is dropped. ERROR_INVALID_PARAMETER
// for permission bits outside 0644.
APIRET SetNewFileProtection(const FileProtection& protection);

// DosOpen creates files as Linux does again (0666 less the umask) and leaves a replaced
// file's permissions as they were.
void ClearNewFileProtection();

// The protection of the open file `hFile`: its read bits for group and others (within 0044)
// with owner read and write, and its group.
APIRET QueryFileProtection(HFILE hFile, FileProtection* protection);

// The protection of the open file `hFile`, as QueryFileProtection gives it, and its size in
// bytes, both from one look at the file.
APIRET QueryFileProtectionAndSize(HFILE hFile, FileProtection* protection, uint64_t* size);

// DosOpen of an existing file (OPEN_ACTION_OPEN_IF_EXISTS, fsOpenMode as DosOpen takes it),
// which also gives the file's protection and size as QueryFileProtectionAndSize would, from the
// look at the file that the open takes anyway: one call less for a caller that needs both. The
// codes of DosOpen, and its fault point in the test build.
APIRET OpenExistingFile(PCSZ pszFileName, ULONG fsOpenMode, PHFILE phf,
                        FileProtection* protection, uint64_t* size);
