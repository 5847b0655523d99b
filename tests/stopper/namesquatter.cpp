// A process that takes the termination semaphore's name before any spooler, for the tests of
// who holds it: it binds the name's socket and listens, prints "squatting", then prints
// "open" or "post" for each request that comes and answers it with NO_ERROR, as a semaphore
// would; with the argument "open-only" it answers opens only and leaves posts unanswered, as
// a spooler that stops between the two would. It ends when its standard input is closed.
#include "platform/internal/semname.h"
#include "spooler/terminatesem.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

int main(int argc, char* argv[])
{
    bool answerPosts = !(argc > 1 && strcmp(argv[1], "open-only") == 0);
    struct sockaddr_un address = {};
    socklen_t length = 0;
    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (SemaphoreAddressOf(TERMINATION_SEMAPHORE_NAME, &address, &length) != 0 || listener < 0 ||
        bind(listener, reinterpret_cast<struct sockaddr*>(&address), length) != 0 ||
        listen(listener, 16) != 0) {
        printf("cannot squat: %s\n", strerror(errno));
        return 1;
    }
    printf("squatting\n");
    fflush(stdout);
    std::vector<int> connections;
    for (;;) {
        std::vector<struct pollfd> watched = {{0, POLLIN, 0}, {listener, POLLIN, 0}};
        for (int connection : connections) {
            watched.push_back({connection, POLLIN, 0});
        }
        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 2;
        }
        if (watched[0].revents != 0) {
            char discard[64];
            if (read(0, discard, sizeof discard) <= 0) {
                return 0;
            }
        }
        if (watched[1].revents != 0) {
            int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                connections.push_back(connection);
            }
        }
        for (size_t i = 2; i < watched.size(); i++) {
            if (watched[i].revents == 0) {
                continue;
            }
            uint32_t request = 0;
            ssize_t got = recv(watched[i].fd, &request, sizeof request, 0);
            if (got != static_cast<ssize_t>(sizeof request)) {
                close(watched[i].fd);
                connections[i - 2] = -1;
                continue;
            }
            bool post = request == SEMAPHORE_REQUEST_POST;
            printf("%s\n", post ? "post" : "open");
            fflush(stdout);
            uint32_t yes = 0;
            if (answerPosts || !post) {
                send(watched[i].fd, &yes, sizeof yes, MSG_NOSIGNAL);
            }
        }
        std::erase(connections, -1);
    }
}
