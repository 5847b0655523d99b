// OS/2 names on a case-sensitive Linux file system.
//
// OS/2 promises: '\' and '/' both separate components, and names are found without regard to
// case (the spooler's options even arrive upper-cased). Linux has '/' only and compares names
// byte for byte. The gap is closed here, before any open: separators are rewritten, a name
// that exists as written is used as it is, and otherwise each component that is missing is
// looked up in its directory with a case-insensitive comparison. When several entries match,
// the one that sorts first byte for byte is taken, so the same name always reaches the same
// file.
//
// Looking a directory up entry by entry costs a listing per component, and a program names
// many files in one directory (a ring of spool files in the directory of /D). So the last
// absolute directory that had to be found so is remembered with what was found for it, and the
// next name in it looks up only its own last component there, as long as the directory still
// does not exist as written and what was found can still be listed. Relative directories are
// not remembered: the same words name another directory once the current one changes.
#include "platform/internal/os2path.h"

#include "platform/internal/testhooks.h"
#include "platform/os2error.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>

namespace {

// The last directory whose name had to be found without regard to case.
struct FoundDirectory {
    std::mutex lock;
    bool valid;              // written and found hold a pair
    char written[PATH_MAX];  // the directory as written, absolute, separators '/'
    char found[PATH_MAX];    // the Linux path found for it
};

FoundDirectory foundDirectory;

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

// What a case-insensitive search of a directory found.
enum SearchResult { SEARCH_FOUND, SEARCH_NO_MATCH, SEARCH_UNREADABLE };

// Looks in `directory` for an entry equal to `component` without regard to case and copies
// the first of them in byte order into `match`.
SearchResult FindEntryIgnoringCase(const char* directory, const char* component, char* match,
                                   size_t matchSize)
{
#ifdef KEL_TEST_PLATFORM
    CountNameListing();
#endif
    DIR* listing = opendir(directory);
    if (listing == nullptr) {
        return SEARCH_UNREADABLE;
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
    return found ? SEARCH_FOUND : SEARCH_NO_MATCH;
}

// Remembers that the directory written as the first `writtenLength` bytes of `written` was
// found as `found`.
void RememberFoundDirectory(const char* written, size_t writtenLength, const char* found)
{
    std::lock_guard<std::mutex> guard(foundDirectory.lock);
    memcpy(foundDirectory.written, written, writtenLength);
    foundDirectory.written[writtenLength] = '\0';
    strcpy(foundDirectory.found, found);
    foundDirectory.valid = true;
}

// Copies what was found for the directory written as the first `writtenLength` bytes of
// `written` into `found`; false when that is not the directory remembered.
bool RecallFoundDirectory(const char* written, size_t writtenLength, char* found)
{
    std::lock_guard<std::mutex> guard(foundDirectory.lock);
    if (!foundDirectory.valid || strlen(foundDirectory.written) != writtenLength ||
        memcmp(foundDirectory.written, written, writtenLength) != 0) {
        return false;
    }
    strcpy(found, foundDirectory.found);
    return true;
}

void ForgetFoundDirectory()
{
    std::lock_guard<std::mutex> guard(foundDirectory.lock);
    foundDirectory.valid = false;
}

// Finds `written` (absolute, no trailing separator) in the directory remembered for its
// directory part. False when the remembered directory does not apply: another directory, one
// that now exists as written, or one that can no longer be listed.
bool ResolveInFoundDirectory(const char* written, LinuxPath& path)
{
    const char* lastSeparator = strrchr(written, '/');
    if (written[0] != '/' || lastSeparator == nullptr || lastSeparator == written ||
        lastSeparator[1] == '\0') {
        return false;
    }
    size_t directoryLength = static_cast<size_t>(lastSeparator - written);
    char found[PATH_MAX];
    if (!RecallFoundDirectory(written, directoryLength, found)) {
        return false;
    }
    char directory[PATH_MAX];
    memcpy(directory, written, directoryLength);
    directory[directoryLength] = '\0';
    struct stat info;
    if (lstat(directory, &info) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
        return false;
    }
    const char* component = lastSeparator + 1;
    size_t length = 0;
    path.text[0] = '\0';
    if (!AppendToPath(path, length, found, strlen(found)) || !AppendToPath(path, length, "/", 1)) {
        return false;
    }
    size_t componentStart = length;
    if (!AppendToPath(path, length, component, strlen(component))) {
        return false;
    }
    if (lstat(path.text, &info) == 0 || errno != ENOENT) {
        return true;
    }
    char match[NAME_MAX + 1];
    SearchResult result = FindEntryIgnoringCase(found, component, match, sizeof match);
    if (result == SEARCH_UNREADABLE) {
        ForgetFoundDirectory();
        return false;
    }
    if (result == SEARCH_FOUND) {
        // A case-insensitive match has the same length, so it fits where the component was.
        memcpy(path.text + componentStart, match, strlen(match));
    }
    return true;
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
    // Whether a directory on the way was found under another spelling.
    bool directoryRespelled = false;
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
        const char* componentStartInWritten = cursor;
        cursor += componentLength;
        bool lastComponent = strspn(cursor, "/") == strlen(cursor);

        // All directories up to this last component were found, some under another spelling:
        // the next name in the same directory need not look them up again.
        if (lastComponent && searching && directoryRespelled && written[0] == '/' &&
            *cursor == '\0') {
            size_t writtenLength = static_cast<size_t>(componentStartInWritten - written);
            while (writtenLength > 1 && written[writtenLength - 1] == '/') {
                writtenLength--;
            }
            RememberFoundDirectory(written, writtenLength, path.text);
        }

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
        SearchResult result = FindEntryIgnoringCase(directory, component, match, sizeof match);
        path.text[componentStart] = saved;
        if (result != SEARCH_FOUND) {
            searching = false;
            continue;
        }
        // A case-insensitive match has the same length, so it fits where the component was.
        memcpy(path.text + componentStart, match, componentLength);
        if (!lastComponent && memcmp(match, component, componentLength) != 0) {
            directoryRespelled = true;
        }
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

APIRET LinuxPathAsWritten(PCSZ os2Name, LinuxPath& path)
{
    if (os2Name == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    size_t nameLength = strnlen(os2Name, sizeof path.text);
    if (nameLength >= sizeof path.text) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    for (size_t i = 0; i <= nameLength; i++) {
        path.text[i] = os2Name[i] == '\\' ? '/' : os2Name[i];
    }
    return NO_ERROR;
}

APIRET ResolveWrittenPath(const LinuxPath& written, LinuxPath& path)
{
    if (ResolveInFoundDirectory(written.text, path)) {
        return NO_ERROR;
    }
    return ResolveComponents(written.text, path);
}

APIRET LinuxPathFromOs2Name(PCSZ os2Name, LinuxPath& path)
{
    LinuxPath written;
    APIRET rc = LinuxPathAsWritten(os2Name, written);
    if (rc != NO_ERROR) {
        return rc;
    }
    struct stat info;
    if (lstat(written.text, &info) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
        path = written;
        return NO_ERROR;
    }
    return ResolveWrittenPath(written, path);
}
