// The file operations behind DosOpen, DosRead, DosWrite, DosClose and CopyFileBytes, shared
// with DosCopy so that a copy is not counted as calls of the public functions.
#pragma once

#include "platform/fileprotection.h"
#include "platform/os2def.h"

#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

// The descriptor of a HFILE; false when the handle cannot be one.
bool DescriptorOfHandle(HFILE hFile, int* fd);

// Opens an OS/2 name as DosOpen does, with `initialSize` for a created or replaced file.
// A missing file whose open action fails if new gives ERROR_FILE_NOT_FOUND. When `found` is
// given, it receives the file's status as the open found it, before any truncation or sizing.
APIRET OpenFileForOs2(PCSZ os2Name, off_t initialSize, ULONG fsOpenFlags, ULONG fsOpenMode,
                      int* fd, ULONG* action, struct stat* found = nullptr);

// Reads until `count` bytes or end of file; *got is what was read, also on error. With
// `offset`, reads from *offset, which moves past what was read; the file pointer stays.
APIRET ReadFromFile(int fd, void* buffer, ULONG count, ULONG* got, off_t* offset = nullptr);

// Writes all `count` bytes or returns an error; *written is what was written, also on error.
APIRET WriteToFile(int fd, const void* buffer, ULONG count, ULONG* written);

// Copies up to `count` bytes from `sourceFd` into `targetFd` at its file position, which
// moves on; from the source's file position, which moves on too, or, when `sourceOffset` is
// given, from *sourceOffset, which moves on instead, the file position staying. In the kernel
// where it can, otherwise through a buffer. Fewer only when the source ends first; *copied is
// what was copied, also on error.
APIRET CopyBetweenFiles(int sourceFd, off_t* sourceOffset, int targetFd, uint64_t count,
                        uint64_t* copied);

// Closes the descriptor once; an error of the close is reported.
APIRET CloseFile(int fd);

// The permissions open(2) creates a file with: the owner's alone while a protection is set for
// new files (ProtectNewFile then gives the rest), else 0666 less the umask.
mode_t CreationPermissions();

// Gives a file just created or replaced the protection set for new files, if one is.
APIRET ProtectNewFile(int fd);

// Gives the open file `fd` `protection`, less the umask, never opening it wider meanwhile.
APIRET GiveFileProtection(int fd, const FileProtection& protection);

// The protection a file has, from its status: owner read and write, its read bits for group
// and others, its group.
FileProtection ProtectionOfFile(const struct stat& info);
