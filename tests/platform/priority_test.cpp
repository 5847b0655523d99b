// DosSetPriority: classes and levels become Linux policies and nice values, the time-critical
// class never fails for lack of privilege, and the scopes reach the threads they name. Every
// case that changes scheduling runs in a child process.
#include "tests/platform/platformsupport.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A thread's scheduling as Linux reports it.
struct Scheduling {
    int policy;       // without SCHED_RESET_ON_FORK
    bool resetOnFork; // SCHED_RESET_ON_FORK is set
    int rtPriority;   // real-time priority, 0 outside the real-time policies
    int nice;
};

Scheduling SchedulingOf(pid_t thread)
{
    Scheduling scheduling = {-1, false, -1, 99};
    int policy = sched_getscheduler(thread);
    struct sched_param param = {};
    if (policy < 0 || sched_getparam(thread, &param) != 0) {
        return scheduling;
    }
    scheduling.policy = policy & ~SCHED_RESET_ON_FORK;
    scheduling.resetOnFork = (policy & SCHED_RESET_ON_FORK) != 0;
    scheduling.rtPriority = param.sched_priority;
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    if (nice != -1 || errno == 0) {
        scheduling.nice = nice;
    }
    return scheduling;
}

Scheduling OwnScheduling()
{
    return SchedulingOf(gettid());
}

// The Linux ids of the process's threads.
std::vector<pid_t> ThreadsOfProcess()
{
    std::vector<pid_t> threads;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return threads;
    }
    while (struct dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') {
            threads.push_back(static_cast<pid_t>(atoi(entry->d_name)));
        }
    }
    closedir(tasks);
    return threads;
}

// True when this machine lets the tests (root) use real-time scheduling at all.
bool RealTimePermitted()
{
    return RunInChild([]() {
               struct sched_param param = {};
               param.sched_priority = 1;
               return sched_setscheduler(0, SCHED_RR, &param) == 0 ? 0 : 1;
           }) == 0;
}

int reportFd = -1; // where the thread bodies below report

// Threads a sanitizer's runtime may run besides the process's own: in a forked child,
// ThreadSanitizer starts one at the fork and another with the child's first thread.
#ifdef __SANITIZE_THREAD__
constexpr size_t SANITIZER_THREADS = 2;
#else
constexpr size_t SANITIZER_THREADS = 0;
#endif

// Waits for a byte on, or the end of, pipe `releaseFd`.
void WaitForRelease(ULONG releaseFd)
{
    char ignored;
    if (read(static_cast<int>(releaseFd), &ignored, 1) < 0) {
        _exit(30);
    }
}

// Reports its scheduling once released through pipe `releaseFd`, and stays until the pipe is
// closed, so that it is among the process's threads all along.
void ReportSchedulingWhenReleased(ULONG releaseFd)
{
    WaitForRelease(releaseFd);
    Scheduling scheduling = OwnScheduling();
    if (write(reportFd, &scheduling, sizeof scheduling) != static_cast<ssize_t>(sizeof scheduling)) {
        _exit(31);
    }
    WaitForRelease(releaseFd);
}

void ReportScheduling(ULONG)
{
    Scheduling scheduling = OwnScheduling();
    if (write(reportFd, &scheduling, sizeof scheduling) != static_cast<ssize_t>(sizeof scheduling)) {
        _exit(31);
    }
}

// Puts the first thread (number 1) in the idle class and reports the code.
void MakeFirstThreadIdle(ULONG)
{
    APIRET rc = DosSetPriority(PRTYS_THREAD, PRTYC_IDLETIME, 0, 1);
    if (write(reportFd, &rc, sizeof rc) != static_cast<ssize_t>(sizeof rc)) {
        _exit(31);
    }
}

TEST(PlatformPriorityTest, InvalidArgumentsAreRefused)
{
    struct ArgumentCase {
        ULONG scope;
        ULONG priorityClass;
        LONG delta;
        ULONG id;
        APIRET expected;
    };
    for (const ArgumentCase& argumentCase : {
             ArgumentCase{3, PRTYC_REGULAR, 0, 0, ERROR_INVALID_SCOPE},
             ArgumentCase{PRTYS_THREAD, 5, 0, 0, ERROR_INVALID_PCLASS},
             ArgumentCase{PRTYS_THREAD, PRTYC_REGULAR, 32, 0, ERROR_INVALID_PDELTA},
             ArgumentCase{PRTYS_THREAD, PRTYC_REGULAR, -32, 0, ERROR_INVALID_PDELTA},
             ArgumentCase{PRTYS_THREAD, PRTYC_REGULAR, 0, 999, ERROR_INVALID_THREADID},
             ArgumentCase{PRTYS_PROCESS, PRTYC_REGULAR, 0, 1234, ERROR_INVALID_PROCID},
             ArgumentCase{PRTYS_PROCESSTREE, PRTYC_REGULAR, 0, 1234, ERROR_INVALID_PROCID},
         }) {
        EXPECT_EQ(DosSetPriority(argumentCase.scope, argumentCase.priorityClass,
                                 argumentCase.delta, argumentCase.id),
                  argumentCase.expected)
            << "scope " << argumentCase.scope << " class " << argumentCase.priorityClass
            << " delta " << argumentCase.delta << " id " << argumentCase.id;
    }
}

// Root gets round-robin real time, levels above 10 and below the kernel's interrupt threads,
// and children of the process do not inherit it.
TEST(PlatformPriorityTest, TimeCriticalIsRealTimeForRoot)
{
    if (!RealTimePermitted()) {
        GTEST_SKIP() << "real-time scheduling is not permitted here even to root";
    }
    int status = RunInChild([]() {
        struct LevelCase {
            ULONG priorityClass;
            LONG delta;
            int rtPriority;
        };
        for (const LevelCase& levelCase : {LevelCase{PRTYC_TIMECRITICAL, 0, 10},
                                           LevelCase{PRTYC_TIMECRITICAL, PRTYD_MAXIMUM, 41},
                                           LevelCase{PRTYC_NOCHANGE, -5, 36},
                                           LevelCase{PRTYC_TIMECRITICAL, PRTYD_MINIMUM, 10}}) {
            if (DosSetPriority(PRTYS_THREAD, levelCase.priorityClass, levelCase.delta, 0) !=
                NO_ERROR) {
                return 10;
            }
            Scheduling scheduling = OwnScheduling();
            if (scheduling.policy != SCHED_RR || !scheduling.resetOnFork) {
                return 11;
            }
            if (scheduling.rtPriority != levelCase.rtPriority) {
                return 20 + static_cast<int>(levelCase.delta & 0x1F);
            }
        }
        return RunInChild([]() { return OwnScheduling().policy == SCHED_OTHER ? 0 : 1; }) == 0
                   ? 0
                   : 12;
    });
    EXPECT_EQ(status, 0);
}

// Exit status of a child that may not raise a hard limit (root without CAP_SYS_RESOURCE).
constexpr int LIMIT_NOT_SETTABLE = 50;

// Limits an unprivileged user has, and the scheduling time-critical then gives it.
struct LimitCase {
    rlim_t rtprioLimit;
    rlim_t niceLimit;
    int policy;
    int rtPriority;
    int nice; // NICE_AS_BEFORE: the nice value the process had
    const char* what;
};

constexpr int NICE_AS_BEFORE = 100;

// Runs one case in a child that drops root after setting the limits: 0 when the call succeeded
// with the expected scheduling, LIMIT_NOT_SETTABLE, or the number of the failed check.
int RunTimeCriticalWithLimits(const LimitCase& limitCase)
{
    return RunInChild([&limitCase]() {
        int niceBefore = OwnScheduling().nice;
        struct rlimit rtprio = {limitCase.rtprioLimit, limitCase.rtprioLimit};
        struct rlimit nice = {limitCase.niceLimit, limitCase.niceLimit};
        if (setrlimit(RLIMIT_RTPRIO, &rtprio) != 0 || setrlimit(RLIMIT_NICE, &nice) != 0) {
            return errno == EPERM ? LIMIT_NOT_SETTABLE : 9;
        }
        if (!BecomeUnprivileged()) {
            return 10;
        }
        if (DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, PRTYD_MAXIMUM, 0) != NO_ERROR ||
            DosSetPriority(PRTYS_PROCESS, PRTYC_TIMECRITICAL, 0, 0) != NO_ERROR) {
            return 11;
        }
        Scheduling scheduling = OwnScheduling();
        int expectedNice = limitCase.nice == NICE_AS_BEFORE ? niceBefore : limitCase.nice;
        if (scheduling.policy != limitCase.policy) {
            return 12;
        }
        if (scheduling.rtPriority != limitCase.rtPriority) {
            return 13;
        }
        return scheduling.nice == expectedNice ? 0 : 14;
    });
}

// Without privilege and without limits that allow anything, the call still succeeds.
TEST(PlatformPriorityTest, TimeCriticalSucceedsWithoutPrivilege)
{
    EXPECT_EQ(RunTimeCriticalWithLimits(
                  {0, 0, SCHED_OTHER, 0, NICE_AS_BEFORE, "no real time, no lower nice value"}),
              0);
}

// Without privilege the call gives the best the limits allow: real time up to RLIMIT_RTPRIO,
// else the lowest nice value RLIMIT_NICE permits.
TEST(PlatformPriorityTest, TimeCriticalTakesWhatTheLimitsAllow)
{
    std::string notSettable;
    for (const LimitCase& limitCase : {
             LimitCase{0, 30, SCHED_OTHER, 0, -10, "nice values down to -10"},
             LimitCase{5, 0, SCHED_RR, 5, NICE_AS_BEFORE, "real-time priorities up to 5"},
         }) {
        int status = RunTimeCriticalWithLimits(limitCase);
        if (status == LIMIT_NOT_SETTABLE) {
            notSettable += std::string(" (") + limitCase.what + ")";
            continue;
        }
        EXPECT_EQ(status, 0) << limitCase.what;
    }
    if (!notSettable.empty()) {
        GTEST_SKIP() << "root may not raise these limits here:" << notSettable;
    }
}

// The other classes: nice values by level, the idle policy, and levels moved by NOCHANGE.
TEST(PlatformPriorityTest, ClassesAndLevelsBecomePoliciesAndNiceValues)
{
    int status = RunInChild([]() {
        struct LevelCase {
            ULONG priorityClass;
            LONG delta;
            int policy;
            int nice; // 100: not looked at
        };
        int step = 10;
        for (const LevelCase& levelCase : {
                 LevelCase{PRTYC_REGULAR, PRTYD_MAXIMUM, SCHED_OTHER, -9},
                 LevelCase{PRTYC_NOCHANGE, PRTYD_MINIMUM, SCHED_OTHER, 0},
                 LevelCase{PRTYC_FOREGROUNDSERVER, 0, SCHED_OTHER, -10},
                 LevelCase{PRTYC_NOCHANGE, PRTYD_MAXIMUM, SCHED_OTHER, -20},
                 LevelCase{PRTYC_NOCHANGE, -16, SCHED_OTHER, -14},
                 LevelCase{PRTYC_NOCHANGE, 0, SCHED_OTHER, -14},
                 LevelCase{PRTYC_IDLETIME, 0, SCHED_IDLE, 100},
                 LevelCase{PRTYC_NOCHANGE, 5, SCHED_IDLE, 100},
                 LevelCase{PRTYC_REGULAR, 0, SCHED_OTHER, 0},
             }) {
            step++;
            if (DosSetPriority(PRTYS_THREAD, levelCase.priorityClass, levelCase.delta, 0) !=
                NO_ERROR) {
                return step;
            }
            Scheduling scheduling = OwnScheduling();
            if (scheduling.policy != levelCase.policy ||
                (levelCase.nice != 100 && scheduling.nice != levelCase.nice)) {
                return step + 100;
            }
        }
        return 0;
    });
    EXPECT_EQ(status, 0) << "case 11 is the first (+100: wrong scheduling, else the call failed)";
}

// Process scope reaches every thread of the process, and a thread number reaches that thread
// at once after DosCreateThread.
TEST(PlatformPriorityTest, ScopesReachTheThreadsTheyName)
{
    int status = RunInChild([]() {
        int report[2];
        int release[2];
        int releaseReporter[2];
        if (pipe(report) != 0 || pipe(release) != 0 || pipe(releaseReporter) != 0) {
            return 10;
        }
        reportFd = report[1];
        TID blocked = 0;
        TID reporting = 0;
        if (DosCreateThread(&blocked, WaitForRelease, static_cast<ULONG>(release[0]), 0, 0) !=
                NO_ERROR ||
            DosCreateThread(&reporting, ReportSchedulingWhenReleased,
                            static_cast<ULONG>(releaseReporter[0]), 0, 0) != NO_ERROR) {
            return 11;
        }
        // The number works as soon as DosCreateThread has returned.
        if (DosSetPriority(PRTYS_THREAD, PRTYC_IDLETIME, 0, reporting) != NO_ERROR) {
            return 12;
        }
        if (OwnScheduling().policy != SCHED_OTHER) {
            return 13;
        }
        if (write(releaseReporter[1], "r", 1) != 1) {
            return 14;
        }
        Scheduling seen = {};
        if (!ReadWithin(report[0], &seen, sizeof seen) || seen.policy != SCHED_IDLE) {
            return 15;
        }
        // Process scope, then the process tree (this process), each thread at its level.
        for (ULONG scope : {PRTYS_PROCESS, PRTYS_PROCESSTREE}) {
            LONG delta = scope == PRTYS_PROCESS ? PRTYD_MAXIMUM : 0;
            if (DosSetPriority(scope, PRTYC_REGULAR, delta, 0) != NO_ERROR) {
                return 16;
            }
            std::vector<pid_t> threads = ThreadsOfProcess();
            if (threads.size() < 3 || threads.size() > 3 + SANITIZER_THREADS) {
                return 17;
            }
            for (pid_t thread : threads) {
                Scheduling scheduling = SchedulingOf(thread);
                if (scheduling.policy != SCHED_OTHER || scheduling.nice != (delta == 0 ? 0 : -9)) {
                    return 18;
                }
            }
        }
        // Number 1 is the first thread.
        TID idler = 0;
        if (DosCreateThread(&idler, MakeFirstThreadIdle, 0, 0, 0) != NO_ERROR) {
            return 19;
        }
        APIRET rc = 1;
        if (!ReadWithin(report[0], &rc, sizeof rc) || rc != NO_ERROR) {
            return 20;
        }
        if (OwnScheduling().policy != SCHED_IDLE) {
            return 21;
        }
        close(release[1]);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// A thread starts with its creator's class and level: SCHED_RESET_ON_FORK would otherwise give
// it the default.
TEST(PlatformPriorityTest, NewThreadTakesItsCreatorsPriority)
{
    bool realTime = RealTimePermitted();
    int status = RunInChild([realTime]() {
        int report[2];
        if (pipe(report) != 0) {
            return 10;
        }
        reportFd = report[1];
        struct CreatorCase {
            ULONG priorityClass;
            LONG delta;
        };
        std::vector<CreatorCase> cases = {{PRTYC_REGULAR, PRTYD_MAXIMUM}};
        if (realTime) {
            cases.push_back({PRTYC_TIMECRITICAL, 3});
        }
        for (const CreatorCase& creatorCase : cases) {
            if (DosSetPriority(PRTYS_THREAD, creatorCase.priorityClass, creatorCase.delta, 0) !=
                NO_ERROR) {
                return 11;
            }
            Scheduling creator = OwnScheduling();
            TID thread = 0;
            if (DosCreateThread(&thread, ReportScheduling, 0, 0, 0) != NO_ERROR) {
                return 12;
            }
            Scheduling seen = {};
            if (!ReadWithin(report[0], &seen, sizeof seen)) {
                return 13;
            }
            if (seen.policy != creator.policy || seen.rtPriority != creator.rtPriority ||
                seen.nice != creator.nice) {
                return 14;
            }
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
}

} // namespace
