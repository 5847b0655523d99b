// OS/2 names on a case-sensitive Linux file system.
//
// OS/2 promises: '\' and '/' both separate components, and names are found without regard to
// case (the spooler's options even arrive upper-cased). Linux has '/' only and compares names
// byte for byte. The gap is closed here, before any open: separators are rewritten, a name
// that exists as written is used as it is, and otherwise each component that is missing is
// looked up in its directory with a case-insensitive comparison. When several entries match,
// the one that sorts first byte for byte is taken, so the same name always reaches the same
// file.
#include "platform/internal/os2path.h"

#include "platform/os2error.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

namespace {

// Appends `count` bytes of `text` to the path of `length` bytes; false when it would not fit.
bool AppendToPath(LinuxPath& path, size_t& length, const char* text, size_t count)
{
    if (count >= sizeof path.text - length) {
        return false;
    }
    memcpy(path.text + length, text, count);
    length += count;
    path.text[length] = '\0';
    return true;
}

// Looks in `directory` for an entry equal to `component` without regard to case and copies
// the first of them in byte order into `match`. False when none matches or the directory
// cannot be read.
bool FindEntryIgnoringCase(const char* directory, const char* component, char* match,
                           size_t matchSize)
{
    DIR* listing = opendir(directory);
    if (listing == nullptr) {
        return false;
    }
    bool found = false;
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(listing);
        if (entry == nullptr) {
            break;
        }
        if (strcasecmp(entry->d_name, component) != 0) {
            continue;
        }
        if (found && strcmp(entry->d_name, match) >= 0) {
            continue;
        }
        size_t nameLength = strlen(entry->d_name);
        if (nameLength >= matchSize) {
            continue;
        }
        memcpy(match, entry->d_name, nameLength + 1);
        found = true;
    }
    // A read error ends the listing with the best match so far.
    if (closedir(listing) != 0) {
        // The listing is released even so, and the match found stands.
    }
    return found;
}

// Rebuilds `written` (separators already '/') component by component into `path`.
APIRET ResolveComponents(const char* written, LinuxPath& path)
{
    size_t length = 0;
    path.text[0] = '\0';
    const char* cursor = written;
    if (*cursor == '/') {
        AppendToPath(path, length, "/", 1);
    }
    // Once a component is missing, nothing below it can exist: the rest is kept as written.
    bool searching = true;
    while (*cursor != '\0') {
        while (*cursor == '/') {
            cursor++;
        }
        if (*cursor == '\0') {
            break;
        }
        const char* componentEnd = strchr(cursor, '/');
        size_t componentLength =
            componentEnd != nullptr ? static_cast<size_t>(componentEnd - cursor) : strlen(cursor);
        char component[NAME_MAX + 1];
        if (componentLength > NAME_MAX) {
            return ERROR_FILENAME_EXCED_RANGE;
        }
        memcpy(component, cursor, componentLength);
        component[componentLength] = '\0';
        cursor += componentLength;

        size_t directoryLength = length;
        if (directoryLength > 0 && path.text[directoryLength - 1] != '/') {
            if (!AppendToPath(path, length, "/", 1)) {
                return ERROR_FILENAME_EXCED_RANGE;
            }
        }
        size_t componentStart = length;
        if (!AppendToPath(path, length, component, componentLength)) {
            return ERROR_FILENAME_EXCED_RANGE;
        }
        if (!searching) {
            continue;
        }
        struct stat info;
        if (lstat(path.text, &info) == 0) {
            continue;
        }
        if (errno != ENOENT) {
            searching = false;
            continue;
        }
        // The directory to search is what was resolved so far: "." for a relative name's first
        // component, "/" for an absolute one's.
        char saved = path.text[componentStart];
        path.text[componentStart] = '\0';
        const char* directory = componentStart == 0 ? "." : path.text;
        char match[NAME_MAX + 1];
        bool found = FindEntryIgnoringCase(directory, component, match, sizeof match);
        path.text[componentStart] = saved;
        if (!found) {
            searching = false;
            continue;
        }
        // A case-insensitive match has the same length, so it fits where the component was.
        memcpy(path.text + componentStart, match, componentLength);
    }
    // A trailing separator stays: it says the name must be a directory.
    size_t writtenLength = strlen(written);
    if (writtenLength > 0 && written[writtenLength - 1] == '/' && length > 0 &&
        path.text[length - 1] != '/') {
        if (!AppendToPath(path, length, "/", 1)) {
            return ERROR_FILENAME_EXCED_RANGE;
        }
    }
    return NO_ERROR;
}

} // namespace

APIRET LinuxPathFromOs2Name(PCSZ os2Name, LinuxPath& path)
{
    if (os2Name == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    size_t nameLength = strnlen(os2Name, sizeof path.text);
    if (nameLength >= sizeof path.text) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    char written[PATH_MAX];
    for (size_t i = 0; i <= nameLength; i++) {
        written[i] = os2Name[i] == '\\' ? '/' : os2Name[i];
    }
    struct stat info;
    if (lstat(written, &info) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
        memcpy(path.text, written, nameLength + 1);
        return NO_ERROR;
    }
    return ResolveComponents(written, path);
}
