// OS/2 semaphore names as Linux socket addresses.
//
// OS/2 promises: shared semaphores are named like files under \SEM32\, without regard to case.
// Linux's abstract unix-domain socket names are byte strings that belong to a socket and vanish
// with it, also when its process is killed; a name in use cannot be bound again. So each
// semaphore name, upper-cased, is such a socket name under a prefix of the project's own.
#include "platform/internal/semname.h"

#include "platform/os2error.h"

#include <cstddef>
#include <cstring>
#include <strings.h>

namespace {

constexpr char SEMAPHORE_ROOT[] = "\\SEM32\\";
constexpr size_t SEMAPHORE_ROOT_LENGTH = sizeof SEMAPHORE_ROOT - 1;
constexpr char SOCKET_NAME_PREFIX[] = "kelvard-sem:";
constexpr size_t SOCKET_NAME_PREFIX_LENGTH = sizeof SOCKET_NAME_PREFIX - 1;

// Characters OS/2 does not allow in a name, besides the control characters.
constexpr char FORBIDDEN_CHARACTERS[] = "\"*:<>?|";

} // namespace

APIRET SemaphoreAddressOf(PCSZ name, struct sockaddr_un* address, socklen_t* addressLength)
{
    size_t nameLength = strlen(name);
    if (nameLength <= SEMAPHORE_ROOT_LENGTH ||
        strncasecmp(name, SEMAPHORE_ROOT, SEMAPHORE_ROOT_LENGTH) != 0) {
        return ERROR_INVALID_NAME;
    }
    // The abstract name follows the leading zero byte.
    if (1 + SOCKET_NAME_PREFIX_LENGTH + nameLength > sizeof address->sun_path) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    char* socketName = address->sun_path + 1;
    memcpy(socketName, SOCKET_NAME_PREFIX, SOCKET_NAME_PREFIX_LENGTH);
    char* upperName = socketName + SOCKET_NAME_PREFIX_LENGTH;
    for (size_t i = 0; i < nameLength; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F || strchr(FORBIDDEN_CHARACTERS, c) != nullptr) {
            return ERROR_INVALID_NAME;
        }
        if (c >= 'a' && c <= 'z') {
            c = static_cast<unsigned char>(c - 'a' + 'A');
        }
        upperName[i] = static_cast<char>(c);
    }
    *addressLength = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 +
                                            SOCKET_NAME_PREFIX_LENGTH + nameLength);
    return NO_ERROR;
}
