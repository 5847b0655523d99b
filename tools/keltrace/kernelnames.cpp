// Process names for kernel events. The kernel's saved names (saved_cmdlines) may still hold the
// name of an earlier process with the same pid, and a name changes with exec; so a live
// process is named from /proc, and the saved names serve only for processes that are gone.
// Both are cached by pid, and the cache is renewed every 100 ms.
#include "tools/keltrace/kernelnames.h"

#include "tools/keltrace/report.h"
#include "tracefacility/clock.h"

extern "C" {
#include <tracefs.h> // built with -fpermissive: see kernelinstance.cpp
}

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The names cached are looked up again this often.
constexpr uint64_t COMM_RECHECK_NS = 100000000;
// The kernel's saved names (thousands of lines on a busy machine) are read again for a process
// gone before its name was read at most this often.
constexpr uint64_t COMM_RELOAD_NS = 20000000;
// The name that libtraceevent gives a pid that the kernel saved no name for, as ftrace prints.
constexpr char UNKNOWN_COMM[] = "<...>";

// Reads the names the kernel saved. Fails only without memory or tracefs, which leaves the
// names as they were: a name that cannot be read is shown as "<...>".
void ReadSavedNames(KernelNames& names, uint64_t nowNs)
{
    (void)tracefs_load_cmdlines(nullptr, names.saved);
    names.savedReadAt = nowNs;
}

// For a name not known: reads the names the kernel saved, unless they were read less than
// COMM_RELOAD_NS ago; true when it read them.
bool ReloadSavedNames(KernelNames& names)
{
    uint64_t nowNs = MonotonicNanoseconds();
    if (nowNs - names.savedReadAt < COMM_RELOAD_NS) {
        return false;
    }
    ReadSavedNames(names, nowNs);
    return true;
}

// The name of a live process from /proc; false when the process is gone.
bool ReadProcessName(int pid, KernelCommSlot& slot)
{
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char name[KERNEL_COMM_LENGTH + 1];
    ssize_t length = read(fd, name, KERNEL_COMM_LENGTH);
    close(fd);
    if (length <= 0) {
        return false;
    }
    if (name[length - 1] == '\n') {
        length--;
    }
    slot.length = static_cast<uint8_t>(length);
    memcpy(slot.name, name, static_cast<size_t>(length));
    return true;
}

// Takes the name the kernel saved for `pid` into the slot; a process gone before its name was
// read may have been saved since the list was last read, which is read again when it may be.
void TakeSavedName(KernelNames& names, int pid, KernelCommSlot& slot)
{
    const char* comm = tep_data_comm_from_pid(names.saved, pid);
    if (strcmp(comm, UNKNOWN_COMM) == 0 && ReloadSavedNames(names)) {
        comm = tep_data_comm_from_pid(names.saved, pid);
    }
    slot.unknown = strcmp(comm, UNKNOWN_COMM) == 0;
    slot.namesReadAt = names.savedReadAt;
    size_t length = strnlen(comm, KERNEL_COMM_LENGTH);
    slot.length = static_cast<uint8_t>(length);
    memcpy(slot.name, comm, length);
}

} // namespace

int OpenKernelNames(KernelNames& names)
{
    names.slots.assign(KERNEL_COMM_SLOTS, KernelCommSlot{-1, 0, false, 0, 0, {}});
    names.generation = 0;
    names.savedReadAt = 0;
    names.renewedAt = 0;
    names.saved = tep_alloc();
    if (names.saved == nullptr) {
        return ReportFailure("keep the names of processes", FACILITY_SYSTEM_ERROR, ENOMEM);
    }
    // The names saved before the run began, for processes that end before their first events
    // are read. A pid's first name read is kept: later reads add only pids not yet known.
    ReadSavedNames(names, MonotonicNanoseconds());
    return 0;
}

void CloseKernelNames(KernelNames& names)
{
    if (names.saved != nullptr) {
        tep_free(names.saved);
        names.saved = nullptr;
    }
    names.slots.clear();
}

void RenewKernelNames(KernelNames& names)
{
    uint64_t nowNs = MonotonicNanoseconds();
    if (names.generation == 0) {
        ReadSavedNames(names, nowNs);
        names.renewedAt = nowNs;
        names.generation = 1;
        return;
    }
    if (nowNs - names.renewedAt >= COMM_RECHECK_NS) {
        names.generation++;
        names.renewedAt = nowNs;
    }
}

const KernelCommSlot& KernelCommandName(KernelNames& names, int pid)
{
    KernelCommSlot& slot = names.slots[static_cast<uint32_t>(pid) & (KERNEL_COMM_SLOTS - 1)];
    if (slot.pid == pid && slot.generation == names.generation) {
        // A name not known is asked for again once the kernel's list has been or may be read
        // again; a known one is kept until the cache's next generation.
        if (slot.unknown && (slot.namesReadAt != names.savedReadAt ||
                             MonotonicNanoseconds() - names.savedReadAt >= COMM_RELOAD_NS)) {
            TakeSavedName(names, pid, slot);
        }
        return slot;
    }
    slot.pid = pid;
    slot.generation = names.generation;
    slot.unknown = false;
    if (pid != 0 && ReadProcessName(pid, slot)) {
        return slot;
    }
    TakeSavedName(names, pid, slot);
    return slot;
}
