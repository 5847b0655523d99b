// A command for keltrace kernel -- COMMAND to trace, with a known behaviour:
//   kernel_workload pingpong N STATUS  passes a byte to a child and back N times (each side
//       switches out at least N times), prints "pingpong SELF CHILD" and exits with STATUS
//   kernel_workload signals [ignore-term]  counts SIGINT, ignores SIGTERM when asked, prints
//       "ready", reads standard input up to a line "done" or its end, prints "INT COUNT" and
//       exits 0
#include "tests/support/pingpong.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

volatile sig_atomic_t interrupts = 0;

void CountInterrupt(int)
{
    interrupts = interrupts + 1;
}

int RunPingPong(int roundTrips, int status)
{
    pid_t child = PingPong(roundTrips);
    if (child <= 0) {
        fprintf(stderr, "kernel_workload: the ping-pong failed\n");
        return 1;
    }
    printf("pingpong %ld %ld\n", static_cast<long>(getpid()), static_cast<long>(child));
    fflush(stdout);
    return status;
}

int RunSignals(bool ignoreTerm)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = CountInterrupt;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGINT, &action, nullptr) != 0 ||
        (ignoreTerm && signal(SIGTERM, SIG_IGN) == SIG_ERR)) {
        perror("kernel_workload: sigaction");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    std::string line;
    for (;;) {
        char byte;
        ssize_t got = read(STDIN_FILENO, &byte, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0 || (byte == '\n' && (line == "done" || line == "done\r"))) {
            break;
        }
        line = byte == '\n' ? std::string() : line + byte;
    }
    printf("INT %d\n", static_cast<int>(interrupts));
    fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && strcmp(argv[1], "pingpong") == 0) {
        return RunPingPong(atoi(argv[2]), atoi(argv[3]));
    }
    if ((argc == 2 || argc == 3) && strcmp(argv[1], "signals") == 0) {
        return RunSignals(argc == 3 && strcmp(argv[2], "ignore-term") == 0);
    }
    fprintf(stderr, "usage: kernel_workload pingpong N STATUS | signals [ignore-term]\n");
    return 2;
}
