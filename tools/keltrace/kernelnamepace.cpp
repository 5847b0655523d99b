// The pace of the name tables' reads, from the last pid the kernel gave out (the fifth field
// of /proc/loadavg) and its pid_max, both a few bytes read. Where either cannot be read the
// tables are read at the shortest gap and saved_tgids with every refresh, as if pids came all
// the time.
#include "tools/keltrace/kernelnamepace.h"

#include "tools/keltrace/kernelnames.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A small file's first bytes, NUL-terminated; false when it cannot be read.
bool ReadSmallFile(const char* path, char* text, size_t room)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t length;
    do {
        length = read(fd, text, room - 1);
    } while (length < 0 && errno == EINTR);
    // Read only: a failed close loses nothing.
    (void)close(fd);
    if (length <= 0) {
        return false;
    }
    text[length] = '\0';
    return true;
}

bool ReadPidMax(uint32_t* pidMax)
{
    char text[32];
    if (!ReadSmallFile("/proc/sys/kernel/pid_max", text, sizeof text)) {
        return false;
    }
    char* end = nullptr;
    unsigned long value = strtoul(text, &end, 10);
    if (end == text || value == 0 || value > UINT32_MAX) {
        return false;
    }
    *pidMax = static_cast<uint32_t>(value);
    return true;
}

} // namespace

bool ReadLastPid(uint32_t* pid)
{
    // "0.52 0.58 0.59 1/467 12345": the last field is the pid given out last.
    char text[128];
    if (!ReadSmallFile("/proc/loadavg", text, sizeof text)) {
        return false;
    }
    const char* field = text;
    for (int skipped = 0; skipped < 4; skipped++) {
        while (*field != '\0' && *field != ' ') {
            field++;
        }
        while (*field == ' ') {
            field++;
        }
    }
    char* end = nullptr;
    unsigned long value = strtoul(field, &end, 10);
    if (end == field || (*end != '\n' && *end != '\0') || value > UINT32_MAX) {
        return false;
    }
    *pid = static_cast<uint32_t>(value);
    return true;
}

void OpenKernelNamePace(KernelNamePace& pace, uint64_t now)
{
    pace.lastPid = 0;
    pace.pidMax = 0;
    pace.known = ReadPidMax(&pace.pidMax) && ReadLastPid(&pace.lastPid);
    pace.lookedAt = now;
    pace.pidsSinceGroups = false;
}

uint64_t KernelNamesGap(size_t tableLines, uint64_t newPids, uint64_t elapsedNs)
{
    if (newPids == 0) {
        return KERNEL_NAMES_REFRESH_NS;
    }
    // A quarter of the time that as many new processes as the table has lines take.
    long double gap = static_cast<long double>(tableLines) * static_cast<long double>(elapsedNs) /
                      (4.0L * static_cast<long double>(newPids));
    if (gap < static_cast<long double>(KERNEL_NAMES_RENEW_NS)) {
        return KERNEL_NAMES_RENEW_NS;
    }
    if (gap > static_cast<long double>(KERNEL_NAMES_REFRESH_NS)) {
        return KERNEL_NAMES_REFRESH_NS;
    }
    return static_cast<uint64_t>(gap);
}

uint64_t NextKernelNamesLook(KernelNamePace& pace, size_t tableLines, uint64_t now)
{
    uint32_t lastPid = 0;
    if (!pace.known || !ReadLastPid(&lastPid) || lastPid >= pace.pidMax) {
        pace.known = false;
        pace.pidsSinceGroups = true;
        return KERNEL_NAMES_RENEW_NS;
    }
    // Pids go up to pid_max and start again from the low ones.
    uint64_t newPids = lastPid >= pace.lastPid
                           ? lastPid - pace.lastPid
                           : static_cast<uint64_t>(pace.pidMax) - pace.lastPid + lastPid;
    uint64_t elapsed = now > pace.lookedAt ? now - pace.lookedAt : 1;
    pace.lastPid = lastPid;
    pace.lookedAt = now;
    pace.pidsSinceGroups = pace.pidsSinceGroups || newPids != 0;
    return KernelNamesGap(tableLines, newPids, elapsed);
}

bool TakeKernelThreadGroupsDue(KernelNamePace& pace)
{
    bool due = !pace.known || pace.pidsSinceGroups;
    pace.pidsSinceGroups = false;
    return due;
}
