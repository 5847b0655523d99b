// The events of a ring-buffer page: each begins with a 32-bit word, the type in its low 5 bits
// and a time delta in the high 27. Types 1 ... 28 are data events of 4 x type bytes; type 0 a
// data event whose length (its own 4 bytes included) is the next word; 29 padding (a discarded
// event of the next word's length, or with delta 0 the rest of the page); 30 a time extend and
// 31 an absolute time stamp, each with the upper bits of the time in the next word. Times are
// summed as libtraceevent sums them, so that the last time agrees with what a reader shows.
#include "tools/keltrace/kernelpage.h"

#include <cstring>

namespace {

constexpr uint32_t TYPE_PADDING = 29;
constexpr uint32_t TYPE_TIME_EXTEND = 30;
constexpr uint32_t TYPE_TIME_STAMP = 31;
constexpr uint32_t TIME_SHIFT = 27;
constexpr uint64_t TIME_STAMP_HIGH_BITS = 0xF8ULL << 56; // kept from the time before a stamp

uint32_t ReadWord(const uint8_t* at)
{
    uint32_t word;
    memcpy(&word, at, sizeof word);
    return word;
}

uint64_t ReadLong(const uint8_t* at, size_t size)
{
    if (size == 4) {
        return ReadWord(at);
    }
    uint64_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

// Lists the event's type and process for the page, once each where the page already has them.
void NoteEventKeys(const uint8_t* data, size_t length, const KernelCommonFields& common,
                   KernelPageKeys& keys, size_t firstType)
{
    if (length >= common.typeOffset + 2) {
        uint16_t type;
        memcpy(&type, data + common.typeOffset, sizeof type);
        bool listed = false;
        for (size_t i = firstType; i < keys.types.size() && !listed; i++) {
            listed = keys.types[i] == type;
        }
        if (!listed) {
            keys.types.push_back(type);
        }
    }
    if (length >= common.pidOffset + 4) {
        uint32_t pid = ReadWord(data + common.pidOffset);
        uint32_t slot = pid & 255;
        if (pid != 0 && (keys.pidSlots[slot] != pid || keys.pidSlotPage[slot] != keys.page)) {
            keys.pidSlots[slot] = pid;
            keys.pidSlotPage[slot] = keys.page;
            keys.pids.push_back(pid);
        }
    }
}

} // namespace

void ClearKernelPageKeys(KernelPageKeys& keys)
{
    keys.types.clear();
    keys.pids.clear();
}

KernelPageWalk WalkKernelPage(const uint8_t* page, size_t size, const KernelPageLayout& layout,
                              const KernelCommonFields& common, KernelPageKeys& keys)
{
    KernelPageWalk walk{size, 0, 0, false, false, 0, false};
    if (size < layout.dataOffset) {
        return walk;
    }
    memcpy(&walk.lastTime, page, sizeof walk.lastTime);
    uint64_t commit = ReadLong(page + layout.commitOffset, layout.commitSize);
    size_t committed = static_cast<size_t>(commit & KERNEL_COMMIT_LENGTH_MASK);
    walk.missed = (commit & KERNEL_COMMIT_MISSED_EVENTS) != 0;
    size_t end = layout.dataOffset + committed;
    if (end > size) {
        return walk;
    }
    walk.length = end;
    if (walk.missed && (commit & KERNEL_COMMIT_MISSED_STORED) != 0 &&
        end + layout.commitSize <= size) {
        walk.missedStored = true;
        walk.missedCount = ReadLong(page + end, layout.commitSize);
        walk.length = end + layout.commitSize;
    }
    keys.page++;
    size_t firstType = keys.types.size();
    uint64_t time = walk.lastTime;
    size_t at = layout.dataOffset;
    while (at + 4 <= end) {
        uint32_t word = ReadWord(page + at);
        uint32_t type = word & 31;
        uint64_t delta = word >> 5;
        size_t eventSize = 4;
        const uint8_t* data = nullptr;
        size_t dataLength = 0;
        if (type == TYPE_PADDING && delta == 0) {
            break; // the rest of the page is padding
        }
        if (type >= TYPE_PADDING || type == 0) {
            if (at + 8 > end) {
                return walk;
            }
            uint32_t next = ReadWord(page + at + 4);
            if (type == TYPE_PADDING) {
                eventSize = 4 + static_cast<size_t>(next);
                time += delta;
            } else if (type == TYPE_TIME_EXTEND) {
                eventSize = 8;
                time += (static_cast<uint64_t>(next) << TIME_SHIFT) + delta;
            } else if (type == TYPE_TIME_STAMP) {
                eventSize = 8;
                time = ((static_cast<uint64_t>(next) << TIME_SHIFT) + delta) |
                       (time & TIME_STAMP_HIGH_BITS);
            } else {
                if (next < 4) {
                    return walk;
                }
                dataLength = (static_cast<size_t>(next) - 4 + 3) & ~static_cast<size_t>(3);
                eventSize = 8 + dataLength;
                data = page + at + 8;
                time += delta;
            }
        } else {
            dataLength = static_cast<size_t>(type) * 4;
            eventSize = 4 + dataLength;
            data = page + at + 4;
            time += delta;
        }
        if (eventSize > end - at) {
            return walk;
        }
        if (data != nullptr) {
            walk.events++;
            walk.lastTime = time;
            NoteEventKeys(data, dataLength, common, keys, firstType);
        }
        at += eventSize;
    }
    walk.sound = true;
    return walk;
}
