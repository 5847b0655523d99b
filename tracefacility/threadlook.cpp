#include "tracefacility/internal/threadlook.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Above the kernel's largest possible process id no thread can exist.
constexpr uint32_t MAX_THREAD_ID = 4194304;

thread_local uint32_t cachedThread = 0; // 0 until asked in this thread (and after a fork)
thread_local uint32_t cachedProcess = 0;
thread_local uint64_t cachedStartTime = 0; // 0 until read in this thread (and after a fork)
pthread_once_t forkWatch = PTHREAD_ONCE_INIT;
std::atomic<bool> idsKept{false}; // the fork handler is in place, so ids may be kept

// In a forked child the one thread that forked goes on under new ids.
void ForgetIdsInChild()
{
    cachedThread = 0;
    cachedProcess = 0;
    cachedStartTime = 0;
}

void WatchForks()
{
    // Without the handler a forked child would stamp records with its parent's ids; it fails
    // only when out of memory, and then the ids are asked for every time instead.
    idsKept.store(pthread_atfork(nullptr, nullptr, ForgetIdsInChild) == 0);
}

// Asks the kernel for this thread's ids and keeps them when that is safe.
void LearnIds(uint32_t* thread, uint32_t* process)
{
    (void)pthread_once(&forkWatch, WatchForks); // cannot fail with a valid once control
    *thread = static_cast<uint32_t>(gettid());
    *process = static_cast<uint32_t>(getpid());
    if (idsKept.load()) {
        cachedThread = *thread;
        cachedProcess = *process;
    }
}

// Reads a small file of /proc into `text` (NUL-terminated); false when it cannot be read.
bool ReadProcFile(const char* path, char* text, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    size_t used = 0;
    while (used + 1 < size) {
        ssize_t got = read(fd, text + used, size - 1 - used);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        used += static_cast<size_t>(got);
    }
    (void)close(fd); // read-only: nothing to lose
    text[used] = '\0';
    return used > 0;
}

// The state letter and start time of a /proc stat line; false when it does not parse. The
// command name in parentheses may hold anything, so the fields are counted from its last ')'.
bool ParseStat(const char* text, char* state, uint64_t* startTime)
{
    const char* close = strrchr(text, ')');
    if (close == nullptr || close[1] != ' ' || close[2] == '\0') {
        return false;
    }
    *state = close[2];
    // The start time is field 22; the state is field 3.
    const char* at = close + 2;
    for (int field = 3; field < 22; field++) {
        at = strchr(at, ' ');
        if (at == nullptr) {
            return false;
        }
        at++;
    }
    char* end = nullptr;
    *startTime = strtoull(at, &end, 10);
    return end != at;
}

} // namespace

uint32_t CurrentThreadId()
{
    if (cachedThread != 0) {
        return cachedThread;
    }
    uint32_t thread = 0;
    uint32_t process = 0;
    LearnIds(&thread, &process);
    return thread;
}

uint32_t CurrentProcessId()
{
    if (cachedThread != 0) {
        return cachedProcess;
    }
    uint32_t thread = 0;
    uint32_t process = 0;
    LearnIds(&thread, &process);
    return process;
}

uint64_t CurrentPidNamespace()
{
    struct stat facts;
    return stat("/proc/self/ns/pid", &facts) == 0 ? static_cast<uint64_t>(facts.st_ino) : 0;
}

uint64_t CurrentThreadStartTime()
{
    if (cachedStartTime != 0 && cachedThread != 0) {
        return cachedStartTime;
    }
    char text[2048];
    char state = 0;
    uint64_t startTime = 0;
    if (!ReadProcFile("/proc/thread-self/stat", text, sizeof text) ||
        !ParseStat(text, &state, &startTime)) {
        return 0;
    }
    // Kept with the ids, which a fork makes this thread ask for again.
    if (CurrentThreadId() != 0 && idsKept.load()) {
        cachedStartTime = startTime;
    }
    return startTime;
}

ThreadLook LookAtThread(uint32_t tid, uint64_t startTime)
{
    ThreadLook look = {false, false};
    // kill(0, ...) and kill(-1, ...) would mean groups of processes, not a thread.
    if (tid == 0 || tid > MAX_THREAD_ID) {
        look.gone = true;
        return look;
    }
    if (kill(static_cast<pid_t>(tid), 0) != 0 && errno == ESRCH) {
        look.gone = true;
        return look;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/stat", tid);
    char text[2048];
    char state = 0;
    uint64_t started = 0;
    if (!ReadProcFile(path, text, sizeof text) || !ParseStat(text, &state, &started)) {
        return look; // hidden or unreadable: it exists, kill said so
    }
    look.gone = state == 'Z' || state == 'X' || (startTime != 0 && started != startTime);
    look.stopped = state == 'T' || state == 't';
    return look;
}

uint32_t ProcessOfThread(uint32_t tid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/status", tid);
    char text[4096];
    if (!ReadProcFile(path, text, sizeof text)) {
        return tid;
    }
    const char* line = strstr(text, "\nTgid:");
    if (line == nullptr) {
        return tid;
    }
    char* end = nullptr;
    unsigned long process = strtoul(line + 6, &end, 10);
    return end != line + 6 && process != 0 && process <= MAX_THREAD_ID
               ? static_cast<uint32_t>(process)
               : tid;
}
