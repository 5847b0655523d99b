#include "tests/support/lockholder.h"

#include "tests/support/runprogram.h"
#include "tracefacility/internal/lock.h"

#include <cerrno>
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

pid_t StartLockHolder(HeldChild& holder,
                      const std::function<void(FacilityAttachment&)>& inside)
{
    bool locked = StartHeldChild(holder, [&inside](const HeldChildLink& link) {
        FacilityAttachment attachment{};
        if (AttachTraceBuffer(attachment) != FACILITY_OK ||
            LockTraceBuffer(attachment) != FACILITY_OK) {
            return 100;
        }
        if (inside) {
            inside(attachment);
        }
        return HoldOnceReady(link);
    });
    return locked ? holder.pid : -1;
}

pid_t StartStoppedLockHolder()
{
    pid_t child = fork();
    if (child == 0) {
        // A group of its own, whose one member's parent (the test) is in another group of the
        // session: never orphaned, so the kernel sends it no SIGHUP and SIGCONT when the shell
        // that started the tests goes away while it is stopped.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() == 1 || setpgid(0, 0) != 0) {
            _exit(125);
        }
        FacilityAttachment attachment{};
        if (AttachTraceBuffer(attachment) != FACILITY_OK ||
            LockTraceBuffer(attachment) != FACILITY_OK) {
            _exit(100);
        }
        raise(SIGSTOP);
        _exit(UnlockTraceBuffer(attachment) == FACILITY_OK ? 0 : 101);
    }
    int status = 0;
    pid_t seen = -1;
    while (child > 0 && (seen = waitpid(child, &status, WUNTRACED)) < 0 && errno == EINTR) {
    }
    if (seen != child || !WIFSTOPPED(status)) {
        return -1; // it ended (and was reaped) without the lock
    }
    return child;
}

int ContinueLockHolder(pid_t holder)
{
    if (kill(holder, SIGCONT) != 0) {
        return -1;
    }
    int status = 0;
    pid_t seen;
    while ((seen = waitpid(holder, &status, 0)) < 0 && errno == EINTR) {
    }
    return seen == holder ? ExitStatusOf(status) : -1;
}

void KillLockHolder(pid_t holder)
{
    if (kill(holder, SIGKILL) == 0) {
        while (waitpid(holder, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}
