// The one blocking wait of the layer, shared by DosSleep and DosWaitEventSem.
//
// A signal that ends a blocking call with EINTR only helps when it lands during the call; one
// that lands between the caller's last look at its flag and the start of the call is missed,
// and the full time is waited. Polling the interrupt wake descriptor as well closes that gap:
// it stays readable from the first interrupt on.
#include "platform/signalwake.h"

#include "platform/internal/errors.h"
#include "platform/os2error.h"

#include <cerrno>
#include <climits>
#include <poll.h>

APIRET WaitUntilReadable(int fd, ULONG msec, bool indefinite)
{
    struct pollfd watched[2] = {};
    watched[0].fd = fd; // poll skips a negative descriptor
    watched[0].events = POLLIN;
    watched[1].fd = InterruptWakeDescriptor();
    watched[1].events = POLLIN;
    ULONG remaining = msec;
    for (;;) {
        int chunk = -1;
        if (!indefinite) {
            chunk = remaining > static_cast<ULONG>(INT_MAX) ? INT_MAX : static_cast<int>(remaining);
        }
        int ready = poll(watched, 2, chunk);
        if (ready < 0) {
            if (errno == EINTR) {
                return ERROR_INTERRUPT;
            }
            return Os2ErrorFromErrno(errno, ERROR_INVALID_PARAMETER);
        }
        if (ready > 0) {
            return watched[0].revents != 0 ? NO_ERROR : ERROR_INTERRUPT;
        }
        if (!indefinite) {
            remaining -= static_cast<ULONG>(chunk);
            if (remaining == 0) {
                return ERROR_TIMEOUT;
            }
        }
    }
}
