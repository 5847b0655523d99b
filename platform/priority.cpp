// DosSetPriority, and the scheduling a new thread takes over from its creator.
//
// OS/2 promises: four priority classes (idle time, regular, foreground server, time critical),
// each with levels 0 to 31; a call sets the class and moves the level by delta, for one thread
// or for every thread of the process; any process may have the time-critical class. Linux has
// scheduling policies and nice values, and without CAP_SYS_NICE it grants real-time
// scheduling only within RLIMIT_RTPRIO and lower nice values only within RLIMIT_NICE. So each
// class is a policy and each level a place within it:
//   time critical      SCHED_RR at real-time priority 10 + level (10 ... 41), under the
//                      kernel's interrupt threads at 50; without the privilege the highest
//                      real-time priority permitted, and without any the lowest nice value
//                      permitted;
//   foreground server  SCHED_OTHER at nice -10 - level * 10 / 31 (-10 ... -20);
//   regular            SCHED_OTHER at nice -(level * 9 / 31) (0 ... -9);
//   idle time          SCHED_IDLE, which has no levels.
// A new class starts at level 0 and takes delta on top (a negative delta leaves level 0);
// PRTYC_NOCHANGE moves the level the thread has now. A nice value lower than permitted becomes
// the lowest permitted one, so that a lack of privilege is never a failure. Every policy is
// set with SCHED_RESET_ON_FORK, so child processes start at the default scheduling; the
// kernel resets new threads as well, so a new thread takes over its creator's scheduling
// itself (AdoptScheduling). PRTYS_PROCESSTREE changes this process only: the layer does not
// follow descendants.
#include "platform/doscalls.h"
#include "platform/internal/errors.h"
#include "platform/internal/faultpoint.h"
#include "platform/internal/scheduling.h"
#include "platform/internal/threadstart.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr LONG MAX_LEVEL = 31;
constexpr int TIME_CRITICAL_BASE = 10; // real-time priority of time-critical level 0
constexpr int FOREGROUND_NICE = -10;   // nice value of foreground-server level 0
constexpr int NICE_MINIMUM = -20;
constexpr int NICE_RANGE = 40;

// A class and a level within it.
struct PriorityLevel {
    ULONG priorityClass; // PRTYC_*
    LONG level;          // 0 ... MAX_LEVEL
};

LONG ClampLevel(LONG level)
{
    return std::clamp(level, LONG{0}, MAX_LEVEL);
}

int NiceOf(const PriorityLevel& priority)
{
    if (priority.priorityClass == PRTYC_FOREGROUNDSERVER) {
        return FOREGROUND_NICE - static_cast<int>(priority.level * 10 / MAX_LEVEL);
    }
    return -static_cast<int>(priority.level * 9 / MAX_LEVEL);
}

// A thread that ended between being found and being changed is no longer a thread id.
APIRET ThreadCallError(int err)
{
    if (err == ESRCH) {
        return ERROR_INVALID_THREADID;
    }
    return Os2ErrorFromErrno(err, ERROR_INVALID_PARAMETER);
}

APIRET GetNice(pid_t thread, int* nice)
{
    errno = 0;
    int value = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    if (value == -1 && errno != 0) {
        return ThreadCallError(errno);
    }
    *nice = value;
    return NO_ERROR;
}

// The class and level a thread has now: the reverse of the table above, rounded up so that
// reading back what was set gives the level that set it.
APIRET CurrentPriority(pid_t thread, PriorityLevel* current)
{
    int policy = sched_getscheduler(thread);
    if (policy < 0) {
        return ThreadCallError(errno);
    }
    policy &= ~SCHED_RESET_ON_FORK;
    if (policy == SCHED_RR || policy == SCHED_FIFO) {
        struct sched_param param = {};
        if (sched_getparam(thread, &param) != 0) {
            return ThreadCallError(errno);
        }
        *current = {PRTYC_TIMECRITICAL, ClampLevel(param.sched_priority - TIME_CRITICAL_BASE)};
        return NO_ERROR;
    }
    if (policy == SCHED_IDLE) {
        *current = {PRTYC_IDLETIME, 0};
        return NO_ERROR;
    }
    int nice = 0;
    APIRET rc = GetNice(thread, &nice);
    if (rc != NO_ERROR) {
        return rc;
    }
    if (nice <= FOREGROUND_NICE) {
        *current = {PRTYC_FOREGROUNDSERVER,
                    ClampLevel(((FOREGROUND_NICE - nice) * MAX_LEVEL + 9) / 10)};
    } else if (nice < 0) {
        *current = {PRTYC_REGULAR, ClampLevel((-nice * MAX_LEVEL + 8) / 9)};
    } else {
        *current = {PRTYC_REGULAR, 0};
    }
    return NO_ERROR;
}

// Sets the nice value, or the lowest one RLIMIT_NICE permits when `wanted` is lower than that;
// a thread already lower keeps its value.
APIRET SetNiceAtBest(pid_t thread, int wanted)
{
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(thread), wanted) == 0) {
        return NO_ERROR;
    }
    if (errno != EACCES && errno != EPERM) {
        return ThreadCallError(errno);
    }
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_NICE, &limit) != 0) {
        return Os2ErrorFromErrno(errno, ERROR_INVALID_PARAMETER);
    }
    // RLIMIT_NICE n permits nice values down to 20 - n.
    int lowestPermitted = NICE_MINIMUM;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < static_cast<rlim_t>(NICE_RANGE)) {
        lowestPermitted = NICE_RANGE / 2 - static_cast<int>(limit.rlim_cur);
    }
    int current = 0;
    APIRET rc = GetNice(thread, &current);
    if (rc != NO_ERROR) {
        return rc;
    }
    int best = std::max(wanted, lowestPermitted);
    if (best >= current) {
        return NO_ERROR;
    }
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(thread), best) != 0 && errno != EACCES &&
        errno != EPERM) {
        return ThreadCallError(errno);
    }
    return NO_ERROR;
}

// SCHED_OTHER at a nice value. Leaving SCHED_IDLE may need the privilege; without it the thread
// keeps its policy, and the nice value is set all the same.
APIRET ApplyNiceClass(pid_t thread, int nice)
{
    struct sched_param param = {};
    if (sched_setscheduler(thread, SCHED_OTHER | SCHED_RESET_ON_FORK, &param) != 0 &&
        errno != EPERM) {
        return ThreadCallError(errno);
    }
    return SetNiceAtBest(thread, nice);
}

// The highest real-time priority the thread may take without the privilege: RLIMIT_RTPRIO, or
// the one it already has when that is higher. 0 when it may have none.
APIRET PermittedRealTimePriority(pid_t thread, int* permitted)
{
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0) {
        return Os2ErrorFromErrno(errno, ERROR_INVALID_PARAMETER);
    }
    int fromLimit = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 99
                        ? 99
                        : static_cast<int>(limit.rlim_cur);
    int policy = sched_getscheduler(thread);
    if (policy < 0) {
        return ThreadCallError(errno);
    }
    policy &= ~SCHED_RESET_ON_FORK;
    int current = 0;
    if (policy == SCHED_RR || policy == SCHED_FIFO) {
        struct sched_param param = {};
        if (sched_getparam(thread, &param) != 0) {
            return ThreadCallError(errno);
        }
        current = param.sched_priority;
    }
    *permitted = std::max(fromLimit, current);
    return NO_ERROR;
}

APIRET ApplyTimeCritical(pid_t thread, LONG level)
{
    int maximum = sched_get_priority_max(SCHED_RR);
    if (maximum < 0) {
        return Os2ErrorFromErrno(errno, ERROR_INVALID_PARAMETER);
    }
    struct sched_param param = {};
    param.sched_priority = std::min(TIME_CRITICAL_BASE + static_cast<int>(level), maximum);
    if (sched_setscheduler(thread, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0) {
        return NO_ERROR;
    }
    if (errno != EPERM) {
        return ThreadCallError(errno);
    }
    int permitted = 0;
    APIRET rc = PermittedRealTimePriority(thread, &permitted);
    if (rc != NO_ERROR) {
        return rc;
    }
    if (permitted > 0) {
        param.sched_priority = std::min(param.sched_priority, permitted);
        if (sched_setscheduler(thread, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0) {
            return NO_ERROR;
        }
        if (errno != EPERM) {
            return ThreadCallError(errno);
        }
    }
    return ApplyNiceClass(thread, NICE_MINIMUM);
}

APIRET ApplyIdleTime(pid_t thread)
{
    struct sched_param param = {};
    if (sched_setscheduler(thread, SCHED_IDLE | SCHED_RESET_ON_FORK, &param) != 0) {
        return ThreadCallError(errno);
    }
    return NO_ERROR;
}

APIRET SetThreadPriority(pid_t thread, ULONG priorityClass, LONG delta)
{
    PriorityLevel target = {priorityClass, ClampLevel(delta)};
    if (priorityClass == PRTYC_NOCHANGE) {
        if (delta == 0) {
            return NO_ERROR;
        }
        APIRET rc = CurrentPriority(thread, &target);
        if (rc != NO_ERROR) {
            return rc;
        }
        target.level = ClampLevel(target.level + delta);
    }
    switch (target.priorityClass) {
    case PRTYC_TIMECRITICAL:
        return ApplyTimeCritical(thread, target.level);
    case PRTYC_IDLETIME:
        return ApplyIdleTime(thread);
    default:
        return ApplyNiceClass(thread, NiceOf(target));
    }
}

// Every thread of the process, as /proc lists them. A thread that ends meanwhile is skipped.
APIRET SetProcessPriority(ULONG priorityClass, LONG delta)
{
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return Os2ErrorFromErrno(errno, ERROR_INVALID_PARAMETER);
    }
    APIRET rc = NO_ERROR;
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(tasks);
        if (entry == nullptr) {
            if (errno != 0) {
                rc = Os2ErrorFromErrno(errno, ERROR_INVALID_PARAMETER);
            }
            break;
        }
        char* end = nullptr;
        long thread = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || thread <= 0) {
            continue; // "." and ".."
        }
        rc = SetThreadPriority(static_cast<pid_t>(thread), priorityClass, delta);
        if (rc == ERROR_INVALID_THREADID) {
            rc = NO_ERROR;
            continue;
        }
        if (rc != NO_ERROR) {
            break;
        }
    }
    if (closedir(tasks) != 0 && rc == NO_ERROR) {
        rc = Os2ErrorFromErrno(errno, ERROR_INVALID_PARAMETER);
    }
    return rc;
}

} // namespace

int CaptureScheduling(ThreadScheduling* scheduling)
{
    pid_t self = gettid();
    scheduling->policy = sched_getscheduler(self);
    if (scheduling->policy < 0) {
        return errno;
    }
    if (sched_getparam(self, &scheduling->param) != 0) {
        return errno;
    }
    errno = 0;
    scheduling->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(self));
    if (scheduling->nice == -1 && errno != 0) {
        return errno;
    }
    return 0;
}

// Without SCHED_RESET_ON_FORK the kernel has given the thread its creator's scheduling already.
// A thread that may not have what its creator has (privilege dropped in between) runs at what it
// gets: OS/2 starts the thread all the same.
void AdoptScheduling(const ThreadScheduling& scheduling)
{
    if ((scheduling.policy & SCHED_RESET_ON_FORK) == 0) {
        return;
    }
    pid_t self = gettid();
    if (sched_setscheduler(self, scheduling.policy, &scheduling.param) != 0) {
        // The default policy stays.
    }
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(self), scheduling.nice) != 0) {
        // The default nice value stays.
    }
}

APIRET DosSetPriority(ULONG scope, ULONG ulClass, LONG delta, ULONG PorTid)
{
    PLATFORM_FAULT_POINT(CALL_DosSetPriority);
    if (scope != PRTYS_PROCESS && scope != PRTYS_PROCESSTREE && scope != PRTYS_THREAD) {
        return ERROR_INVALID_SCOPE;
    }
    if (ulClass > PRTYC_FOREGROUNDSERVER) {
        return ERROR_INVALID_PCLASS;
    }
    if (delta < PRTYD_MINIMUM || delta > PRTYD_MAXIMUM) {
        return ERROR_INVALID_PDELTA;
    }
    if (scope == PRTYS_THREAD) {
        pid_t thread = gettid();
        if (PorTid != 0 && !LinuxThreadOf(PorTid, &thread)) {
            return ERROR_INVALID_THREADID;
        }
        return SetThreadPriority(thread, ulClass, delta);
    }
    if (PorTid != 0) {
        return ERROR_INVALID_PROCID;
    }
    return SetProcessPriority(ulClass, delta);
}
