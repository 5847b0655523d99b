// The slots kernel pages are in: a page in a reading slot ends right before memory the process
// may not touch, at every length a record can give, and slots of either kind come back for the
// next page without new mappings, so that a full window of pages is held in a fixed set of them.
#include "tools/kelfmt/kernelpages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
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
    // A full window of pages waiting, and one more: distinct slots, none overlapping another,
    // every byte of each writable.
    const uint32_t count = PENDING_PAGES_MAX + 1;
    std::vector<uint32_t> taken;
    std::set<uintptr_t> places;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t slot;
        ASSERT_TRUE(TakeKernelWaitSlot(s.slots, &slot));
        uint8_t* place = KernelWaitSlotPlace(s.slots, slot);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(place) % 8, 0u);
        memset(place, static_cast<int>(i), KERNEL_PAGE_SLOT_BYTES);
        taken.push_back(slot);
        places.insert(reinterpret_cast<uintptr_t>(place));
    }
    ASSERT_EQ(places.size(), count);
    uintptr_t previous = 0;
    for (uintptr_t place : places) {
        EXPECT_TRUE(previous == 0 || place - previous >= KERNEL_PAGE_SLOT_BYTES);
        previous = place;
    }
    for (uint32_t i = 0; i < count; i++) {
        uint8_t* place = KernelWaitSlotPlace(s.slots, taken[i]);
        ASSERT_EQ(place[0], static_cast<uint8_t>(i)) << "slot " << taken[i] << " was written over";
        ASSERT_EQ(place[KERNEL_PAGE_SLOT_BYTES - 1], static_cast<uint8_t>(i));
    }
    size_t waitChunks = s.slots.waitChunks.size();
    EXPECT_LE(waitChunks, count / KERNEL_WAIT_SLOTS_PER_CHUNK + 1);
    // Given back and taken again, many times over, as the pages of a long trace pass through:
    // no chunk more of either kind.
    uint32_t reading;
    ASSERT_TRUE(TakeKernelPageSlot(s.slots, &reading));
    size_t readingChunks = s.slots.chunks.size();
    for (int round = 0; round < 50; round++) {
        for (uint32_t slot : taken) {
            GiveBackKernelWaitSlot(s.slots, slot);
        }
        for (uint32_t& slot : taken) {
            ASSERT_TRUE(TakeKernelWaitSlot(s.slots, &slot));
        }
        GiveBackKernelPageSlot(s.slots, reading);
        ASSERT_TRUE(TakeKernelPageSlot(s.slots, &reading));
    }
    EXPECT_EQ(s.slots.waitChunks.size(), waitChunks);
    EXPECT_EQ(s.slots.chunks.size(), readingChunks);
}

} // namespace
