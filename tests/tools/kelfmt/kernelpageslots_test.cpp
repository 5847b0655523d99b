// The slots kernel pages are in: a page in a reading slot ends right before memory the process
// may not touch, at every length a record can give, and slots of either kind come back for the
// next page without new mappings, so that a full window of pages is held in a fixed set of them.
#include "tools/kelfmt/kernelpages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>
#include <unistd.h>

namespace {

struct Slots {
    KernelPageSlots slots{};
    ~Slots() { FreeKernelPageSlots(slots); }
};

// Reads the byte at `at`, so that the compiler keeps the read.
uint8_t Touch(const uint8_t* at)
{
    return *static_cast<const volatile uint8_t*>(at);
}

TEST(KelfmtKernelPageSlots, APageInAReadingSlotEndsAtItsGuardWhateverItsLength)
{
    Slots s;
    uint32_t slot;
    ASSERT_TRUE(TakeKernelPageSlot(s.slots, &slot));
    // A header alone, odd lengths, a 4 KB page and one byte more, the largest a record holds.
    for (uint32_t length : {16u, 17u, 23u, 24u, 1000u, 4095u, 4096u, 4097u, 8164u}) {
        SCOPED_TRACE(length);
        uint8_t* place = KernelPageSlotPlace(s.slots, slot, length);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(place) % 8, 0u);
        memset(place, 0xA5, length);
        uint8_t* end = place + ((length + 7) & ~7u);
        EXPECT_EQ(Touch(place), 0xA5);
        EXPECT_EQ(Touch(place + length - 1), 0xA5);
        // Its first byte past the room, and the one a word further on, fault.
        EXPECT_DEATH(Touch(end), "");
        EXPECT_DEATH(Touch(end + 8), "");
    }
}

TEST(KelfmtKernelPageSlots, SlotsComeBackForTheNextPageWithoutNewMappings)
{
    Slots s;
    // A full window of pages waiting, and one more, of lengths up to a 4 KB page and beyond it
    // in turn: distinct slots, none overlapping another, every byte a page of its length needs
    // writable.
    const uint32_t count = PENDING_PAGES_MAX + 1;
    const uint32_t lengths[] = {16, 4096, 4097, 8164, 1000, 4095};
    struct Taken {
        uint32_t slot;
        uint32_t length;
    };
    std::vector<Taken> taken;
    std::vector<std::pair<uintptr_t, uintptr_t>> spans;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t length = lengths[i % std::size(lengths)];
        uint32_t slot;
        ASSERT_TRUE(TakeKernelWaitSlot(s.slots, length, &slot));
        uint8_t* place = KernelWaitSlotPlace(s.slots, slot);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(place) % 8, 0u);
        memset(place, static_cast<int>(i), length);
        taken.push_back({slot, length});
        spans.emplace_back(reinterpret_cast<uintptr_t>(place),
                           reinterpret_cast<uintptr_t>(place) + length);
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); i++) {
        ASSERT_LE(spans[i - 1].second, spans[i].first) << "two slots overlap";
    }
    for (uint32_t i = 0; i < count; i++) {
        uint8_t* place = KernelWaitSlotPlace(s.slots, taken[i].slot);
        ASSERT_EQ(place[0], static_cast<uint8_t>(i)) << "slot " << taken[i].slot << " was written over";
        ASSERT_EQ(place[taken[i].length - 1], static_cast<uint8_t>(i));
    }
    // At most a chunk more of each size than the pages need.
    size_t smallChunks = s.slots.waits[0].chunks.size();
    size_t largeChunks = s.slots.waits[1].chunks.size();
    EXPECT_LE(smallChunks, count * KERNEL_SMALL_WAIT_SLOT_BYTES / KERNEL_WAIT_CHUNK_BYTES + 1);
    EXPECT_LE(largeChunks, count * KERNEL_PAGE_SLOT_BYTES / KERNEL_WAIT_CHUNK_BYTES + 1);
    // Given back and taken again, many times over, as the pages of a long trace pass through:
    // no chunk more of any kind.
    uint32_t reading;
    ASSERT_TRUE(TakeKernelPageSlot(s.slots, &reading));
    size_t readingChunks = s.slots.chunks.size();
    for (int round = 0; round < 50; round++) {
        for (const Taken& t : taken) {
            GiveBackKernelWaitSlot(s.slots, t.slot);
        }
        for (Taken& t : taken) {
            ASSERT_TRUE(TakeKernelWaitSlot(s.slots, t.length, &t.slot));
        }
        GiveBackKernelPageSlot(s.slots, reading);
        ASSERT_TRUE(TakeKernelPageSlot(s.slots, &reading));
    }
    EXPECT_EQ(s.slots.waits[0].chunks.size(), smallChunks);
    EXPECT_EQ(s.slots.waits[1].chunks.size(), largeChunks);
    EXPECT_EQ(s.slots.chunks.size(), readingChunks);
}

} // namespace
