#include "tools/keltrace/stopsignals.h"

#include <csignal>
#include <cstring>

namespace {

volatile sig_atomic_t stopCount = 0;
volatile sig_atomic_t lastSignal = 0;
volatile sig_atomic_t lastFromTerminal = 0;

void RequestStop(int signalNumber, siginfo_t* info, void*)
{
    lastSignal = signalNumber;
    // A terminal's signals are sent by the kernel to the process group; kill() says SI_USER.
    lastFromTerminal = info != nullptr && info->si_code == SI_KERNEL;
    stopCount = stopCount + 1;
}

} // namespace

bool CatchStopSignals()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = RequestStop;
    action.sa_flags = SA_SIGINFO;
    // One handler at a time, so that the count and the last signal go together.
    return sigemptyset(&action.sa_mask) == 0 && sigaddset(&action.sa_mask, SIGINT) == 0 &&
           sigaddset(&action.sa_mask, SIGTERM) == 0 && sigaddset(&action.sa_mask, SIGHUP) == 0 &&
           sigaction(SIGINT, &action, nullptr) == 0 &&
           sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGHUP, &action, nullptr) == 0;
}

bool StopRequested()
{
    return stopCount != 0;
}

unsigned StopSignalCount()
{
    return static_cast<unsigned>(stopCount);
}

int LastStopSignal()
{
    return lastSignal;
}

bool LastStopSignalFromTerminal()
{
    return lastFromTerminal != 0;
}
