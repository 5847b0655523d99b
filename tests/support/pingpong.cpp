/*
 * Makes two processes take turns by passing a single byte through a pair of pipes, so neither can
 * go on until the other has answered.
 */
#include "tests/support/pingpong.h"

#include <initializer_list>
#include <sys/wait.h>
#include <unistd.h>

pid_t PingPong(int roundTrips)
{
    int there[2];
    int back[2];
    if (pipe(there) != 0) {
        return -1;
    }
    if (pipe(back) != 0) {
        close(there[0]);
        close(there[1]);
        return -1;
    }
    pid_t child = fork();
    if (child == 0) {
        char byte;
        // Both loops count the same trips, so the child ends by itself; with 0 trips it exits at
        // once and its pid is still returned.
        for (int i = 0; i < roundTrips; i++) {
            if (read(there[0], &byte, 1) != 1 || write(back[1], &byte, 1) != 1) {
                _exit(1);
            }
        }
        _exit(0);
    }
    char byte = 'x';
    bool passed = child > 0;
    for (int i = 0; passed && i < roundTrips; i++) {
        passed = write(there[1], &byte, 1) == 1 && read(back[0], &byte, 1) == 1;
    }
    for (int fd : {there[0], there[1], back[0], back[1]}) {
        close(fd);
    }
    // As a wait status, -1 does not count as a normal exit, so a failed waitpid gives -1 below.
    int status = -1;
    if (child > 0 && waitpid(child, &status, 0) != child) {
        status = -1;
    }
    return passed && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? child : -1;
}
