// DosAllocMem and DosFreeMem, and the tiled 16:16 conversions.
#include "tests/platform/platformsupport.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// The checks need integers: % does not apply to pointers, and the order of pointers into different
// objects is unspecified.
uintptr_t AddressOf(const void* pointer)
{
    return reinterpret_cast<uintptr_t>(pointer);
}

TEST(PlatformMemoryTest, TiledObjectsLieBelow512MegabytesOn64KBoundaries)
{
    // Sizes that are and are not whole tiles and pages; several at once must not overlap.
    const std::vector<ULONG> sizes = {1, 4096, 65536, 65536 + 100, 3 * 65536, 1024 * 1024};
    std::vector<void*> objects;
    // Each object stays allocated until the last has been checked, so that a new one is compared
    // with every earlier one.
    for (ULONG size : sizes) {
        void* object = nullptr;
        ASSERT_EQ(DosAllocMem(&object, size, PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_TILE),
                  NO_ERROR)
            << size;
        uintptr_t base = AddressOf(object);
        EXPECT_EQ(base % 65536, 0u) << size;
        EXPECT_LE(base + size, TILED_MEMORY_LIMIT) << size;
        memset(object, 0xA5, size);
        for (size_t i = 0; i < objects.size(); i++) {
            uintptr_t other = AddressOf(objects[i]);
            // Two objects may touch but not share a byte. sizes[i] belongs to objects[i] because
            // objects are added in the order of sizes, and the current one only after this loop.
            EXPECT_TRUE(base + size <= other || other + sizes[i] <= base) << "objects overlap";
        }
        objects.push_back(object);
    }
    for (void* object : objects) {
        EXPECT_EQ(DosFreeMem(object), NO_ERROR);
    }
}

// The 16:16 address of every byte of a tiled object leads back to that byte.
TEST(PlatformMemoryTest, TiledAddressesConvertBack)
{
    // Three full tiles and 500 bytes of a fourth. The offsets below take both sides of the first
    // tile border (65535 and 65536), a place inside the third tile, and the last byte, which is
    // byte 499 of the fourth.
    constexpr ULONG SIZE = 3 * 65536 + 500;
    void* object = nullptr;
    ASSERT_EQ(DosAllocMem(&object, SIZE, PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_TILE), NO_ERROR);
    char* bytes = static_cast<char*>(object);
    for (ULONG offset : {0u, 1u, 65535u, 65536u, 2 * 65536u + 12345u, SIZE - 1}) {
        ULONG tiled = DosFlatToSel(bytes + offset);
        // The selector is the upper half. Its lowest two bits are the privilege ring (3) and the
        // next one picks the local descriptor table (4), together 7.
        EXPECT_EQ((tiled >> 16) & 7, 7u) << "not a ring 3 local selector";
        EXPECT_EQ(DosSelToFlat(tiled), bytes + offset) << offset;
    }
    EXPECT_EQ(DosFreeMem(object), NO_ERROR);
}

// A few known pairs pin the arithmetic down, including both ends of the tiled range.
TEST(PlatformMemoryTest, TiledConversionOfKnownAddresses)
{
    struct AddressCase {
        uintptr_t flat;
        ULONG tiled;
    };
    // The selector is the tile number * 8 + 7, and the offset in the tile stays as it is:
    // 0x00012345 is tile 1, offset 0x2345, selector 0x000F; 0x10000000 is tile 0x1000, selector
    // 0x8007.
    for (const AddressCase& addressCase : {AddressCase{0x00012345, 0x000F2345},
                                           AddressCase{0x10000000, 0x80070000},
                                           AddressCase{0x1FFFFFFF, 0xFFFFFFFF}}) {
        void* flat = reinterpret_cast<void*>(addressCase.flat);
        EXPECT_EQ(DosFlatToSel(flat), addressCase.tiled) << std::hex << addressCase.flat;
        EXPECT_EQ(DosSelToFlat(addressCase.tiled), flat) << std::hex << addressCase.tiled;
    }
    // At 512 MB the tile number would be 0x2000, and 0x2000 * 8 no longer fits a 16-bit selector;
    // the expected answer is 0.
    EXPECT_EQ(DosFlatToSel(reinterpret_cast<void*>(TILED_MEMORY_LIMIT)), 0u);
    EXPECT_EQ(DosFlatToSel(nullptr), 0u);
    EXPECT_EQ(DosSelToFlat(0x0000FFFF), nullptr);
}

TEST(PlatformMemoryTest, FreeTakesEachObjectOnce)
{
    void* object = nullptr;
    ASSERT_EQ(DosAllocMem(&object, 8192, PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_TILE), NO_ERROR);
    // An address inside the object is refused even on a page boundary, and the refusal has to
    // leave the object allocated for the next call to free.
    EXPECT_EQ(DosFreeMem(static_cast<char*>(object) + 4096), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(DosFreeMem(object), NO_ERROR);
    EXPECT_EQ(DosFreeMem(object), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(DosFreeMem(nullptr), ERROR_INVALID_ADDRESS);
}

TEST(PlatformMemoryTest, TiledObjectLargerThanTheTiledRangeIsNotEnoughMemory)
{
    void* object = nullptr;
    EXPECT_EQ(DosAllocMem(&object, 600u * 1024 * 1024, PAG_READ | PAG_WRITE | OBJ_TILE),
              ERROR_NOT_ENOUGH_MEMORY);
}

TEST(PlatformMemoryTest, BadArgumentsAreInvalidParameter)
{
    void* object = nullptr;
    EXPECT_EQ(DosAllocMem(nullptr, 4096, PAG_READ | PAG_COMMIT), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosAllocMem(&object, 0, PAG_READ | PAG_COMMIT), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosAllocMem(&object, 4096, PAG_COMMIT | OBJ_TILE), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosAllocMem(&object, 4096, PAG_READ | PAG_COMMIT | 0x00010000),
              ERROR_INVALID_PARAMETER);
}

// Whether the process may read and write an object's first byte, asked of the kernel: a
// read(2) into memory that may not be written, or a write(2) from memory that may not be read,
// fails with EFAULT instead of faulting.
struct Access {
    bool readable;
    bool writable;
};

Access AccessOf(void* byte)
{
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    Access access;
    access.readable = write(pipeFds[1], byte, 1) == 1;
    if (!access.readable) {
        EXPECT_EQ(errno, EFAULT);
        // The failed write left the pipe empty, and the read below would block; one byte of any
        // value prevents that.
        EXPECT_EQ(write(pipeFds[1], "x", 1), 1);
    }
    // When the first write worked, this puts the object's own byte back, so the probe leaves its
    // contents unchanged.
    access.writable = read(pipeFds[0], byte, 1) == 1;
    EXPECT_EQ(close(pipeFds[0]), 0);
    EXPECT_EQ(close(pipeFds[1]), 0);
    return access;
}

TEST(PlatformMemoryTest, CommittedPagesHaveTheirProtectionAndUncommittedNone)
{
    struct ProtectionCase {
        ULONG flags;
        Access expected;
    };
    // PAG_WRITE without PAG_READ is expected to give read access as well. The last two cases leave
    // out PAG_COMMIT, so their pages refuse both kinds of access whatever the flags name.
    for (const ProtectionCase& protectionCase :
         {ProtectionCase{PAG_READ | PAG_WRITE | PAG_COMMIT, {true, true}},
          ProtectionCase{PAG_READ | PAG_COMMIT, {true, false}},
          ProtectionCase{PAG_WRITE | PAG_COMMIT | OBJ_TILE, {true, true}},
          ProtectionCase{PAG_READ | PAG_WRITE, {false, false}},
          ProtectionCase{PAG_READ | PAG_WRITE | OBJ_TILE, {false, false}}}) {
        void* object = nullptr;
        ASSERT_EQ(DosAllocMem(&object, 4096, protectionCase.flags), NO_ERROR);
        Access access = AccessOf(object);
        EXPECT_EQ(access.readable, protectionCase.expected.readable) << protectionCase.flags;
        EXPECT_EQ(access.writable, protectionCase.expected.writable) << protectionCase.flags;
        EXPECT_EQ(DosFreeMem(object), NO_ERROR);
    }
}

} // namespace
