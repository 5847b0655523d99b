// The kernel's process names as names records carry them: lines "PID COMM" of saved_cmdlines
// and "PID TGID" of saved_tgids, each record the whole table or the lines new since the one
// before. The latest line of a pid wins, as the kernel's own table keeps only the latest name.
// The table is open-addressed by pid (linear probing), so that a line of every event costs one
// or two looks.
#include "tools/kelfmt/kernelpages.h"

#include "tracefile/record.h"

#include <cstring>

namespace {

constexpr size_t FIRST_SLOTS = 1024;

size_t SlotOf(const KernelNames& names, uint32_t pid)
{
    return static_cast<size_t>((pid * 0x9E3779B1u) >> 7) & (names.slots.size() - 1);
}

constexpr KernelNameSlot FREE_SLOT{NO_KERNEL_PID, 0, NO_KERNEL_NAME, false, {}};

// The pid's slot; with `add`, a free one made its own when it has none (MakeRoom first).
KernelNameSlot* FindSlot(KernelNames& names, uint32_t pid, bool add)
{
    if (names.slots.empty()) {
        return nullptr;
    }
    size_t mask = names.slots.size() - 1;
    for (size_t at = SlotOf(names, pid);; at = (at + 1) & mask) {
        KernelNameSlot& slot = names.slots[at];
        if (slot.pid == pid) {
            return &slot;
        }
        if (slot.pid == NO_KERNEL_PID) {
            if (!add) {
                return nullptr;
            }
            slot.pid = pid;
            names.used++;
            return &slot;
        }
    }
}

// Doubles the table when it is half full; false when it may not grow further.
bool MakeRoom(KernelNames& names)
{
    if (names.slots.empty()) {
        names.slots.assign(FIRST_SLOTS, FREE_SLOT);
        return true;
    }
    if (names.used < names.slots.size() / 2) {
        return true;
    }
    if (names.used >= KERNEL_NAMES_MAX) {
        return false;
    }
    std::vector<KernelNameSlot> old;
    old.swap(names.slots);
    names.slots.assign(old.size() * 2, FREE_SLOT);
    names.used = 0;
    for (const KernelNameSlot& slot : old) {
        if (slot.pid != NO_KERNEL_PID) {
            *FindSlot(names, slot.pid, true) = slot;
        }
    }
    return true;
}

// A pid: decimal digits, within the kernel's range of pids.
bool ReadPid(const uint8_t* text, size_t length, size_t* at, uint32_t* pid)
{
    uint64_t value = 0;
    size_t start = *at;
    while (*at < length && text[*at] >= '0' && text[*at] <= '9' && *at - start < 10) {
        value = value * 10 + static_cast<uint64_t>(text[*at] - '0');
        (*at)++;
    }
    *pid = static_cast<uint32_t>(value);
    return *at > start && value < NO_KERNEL_PID;
}

// Takes one line (without its line feed); false when it is not of the table's shape.
bool TakeLine(KernelNames& names, uint16_t table, const uint8_t* line, size_t length)
{
    size_t at = 0;
    uint32_t pid;
    if (!ReadPid(line, length, &at, &pid) || at >= length || line[at] != ' ') {
        return false;
    }
    at++;
    const uint8_t* rest = line + at;
    size_t restLength = length - at;
    uint32_t tgid = 0;
    if (table == KERNEL_NAMES_THREAD_GROUPS) {
        size_t tgidAt = 0;
        if (!ReadPid(rest, restLength, &tgidAt, &tgid) || tgidAt != restLength) {
            return false;
        }
    } else if (restLength == 0 || restLength > KERNEL_NAME_MAX) {
        return false;
    }
    if (FindSlot(names, pid, false) == nullptr && !MakeRoom(names)) {
        names.notKept++;
        return true;
    }
    KernelNameSlot* slot = FindSlot(names, pid, true);
    if (table == KERNEL_NAMES_THREAD_GROUPS) {
        slot->tgid = tgid;
        slot->hasTgid = true;
    } else {
        memcpy(slot->name, rest, restLength);
        slot->nameLength = static_cast<uint8_t>(restLength);
    }
    return true;
}

} // namespace

void TakeKernelNames(KernelNames& names, uint16_t table, const uint8_t* text, size_t length)
{
    for (size_t at = 0; at < length;) {
        const uint8_t* end = static_cast<const uint8_t*>(memchr(text + at, '\n', length - at));
        size_t lineLength = end != nullptr ? static_cast<size_t>(end - (text + at)) : length - at;
        // A line the record cut off at its end is no line.
        if (end == nullptr || !TakeLine(names, table, text + at, lineLength)) {
            names.linesRefused++;
        }
        at += lineLength + 1;
    }
}

const KernelNameSlot* FindKernelName(const KernelNames& names, uint32_t pid)
{
    if (names.slots.empty()) {
        return nullptr;
    }
    size_t mask = names.slots.size() - 1;
    for (size_t at = SlotOf(names, pid);; at = (at + 1) & mask) {
        const KernelNameSlot& slot = names.slots[at];
        if (slot.pid == pid) {
            return &slot;
        }
        if (slot.pid == NO_KERNEL_PID) {
            return nullptr;
        }
    }
}
