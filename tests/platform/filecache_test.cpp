// DosSetFileCache: a written file's pages are started on their way to the disk and, once
// there, given back, with the file's contents untouched; bad handles and flags are refused.
#include "tests/platform/platformsupport.h"
#include "tests/support/files.h"

#include <linux/magic.h>
#include <string>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr ULONG REPLACE_OR_CREATE = OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
constexpr ULONG READ_WRITE_DENY_WRITE = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYWRITE;
constexpr size_t FILE_BYTES = 64 * 4096 + 100;

using PlatformFileCacheTest = TempDirTest;

// Pages of the first `size` bytes of the file behind `fd` that are in the page cache.
size_t ResidentPages(int fd, size_t size)
{
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        return SIZE_MAX;
    }
    size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> residency((size + pageSize - 1) / pageSize);
    size_t resident = SIZE_MAX;
    if (mincore(map, size, residency.data()) == 0) {
        resident = 0;
        for (unsigned char page : residency) {
            resident += page & 1;
        }
    }
    munmap(map, size);
    return resident;
}

std::string Pattern()
{
    std::string bytes(FILE_BYTES, '\0');
    for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] = static_cast<char>('a' + i % 23);
    }
    return bytes;
}

// Starting the write and then forgetting gives the pages back once they are on the disk, and a
// read afterwards returns every byte as written. The pages are in the cache after the write and
// out of it after the forget, so a call that did nothing fails here. A file system that keeps
// files only in memory (tmpfs) has no disk to give pages back to.
TEST_F(PlatformFileCacheTest, WrittenPagesAreGivenBackAndTheContentsStay)
{
    struct statfs fileSystem;
    ASSERT_EQ(statfs(dir.c_str(), &fileSystem), 0);
    if (fileSystem.f_type == TMPFS_MAGIC) {
        GTEST_SKIP() << "the test directory is on tmpfs";
    }
    HFILE handle = 0;
    ASSERT_EQ(OpenForTest(PathOf("spool.dat"), REPLACE_OR_CREATE, READ_WRITE_DENY_WRITE, &handle),
              NO_ERROR);
    std::string bytes = Pattern();
    ULONG written = 0;
    ASSERT_EQ(DosWrite(handle, bytes.data(), static_cast<ULONG>(bytes.size()), &written),
              NO_ERROR);
    int fd = static_cast<int>(handle);
    EXPECT_GT(ResidentPages(fd, bytes.size()), 60u) << "the written pages were never cached";

    ASSERT_EQ(DosSetFileCache(handle, FILE_CACHE_START_WRITE), NO_ERROR);
    // The write started above is waited for here, so that every page is clean for the forget.
    ASSERT_EQ(fdatasync(fd), 0);
    ASSERT_EQ(DosSetFileCache(handle, FILE_CACHE_FORGET), NO_ERROR);
    EXPECT_EQ(ResidentPages(fd, bytes.size()), 0u);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
    EXPECT_EQ(ReadWholeFile(PathOf("spool.dat")), bytes);
}

// Forgetting pages still changed keeps them (and their bytes); both flags at once start the
// write and forget what is already clean.
TEST_F(PlatformFileCacheTest, ChangedPagesStayAndBothFlagsTogetherAreAccepted)
{
    HFILE handle = 0;
    ASSERT_EQ(OpenForTest(PathOf("spool.dat"), REPLACE_OR_CREATE, READ_WRITE_DENY_WRITE, &handle),
              NO_ERROR);
    std::string bytes = Pattern();
    ULONG written = 0;
    ASSERT_EQ(DosWrite(handle, bytes.data(), static_cast<ULONG>(bytes.size()), &written),
              NO_ERROR);
    EXPECT_EQ(DosSetFileCache(handle, FILE_CACHE_FORGET), NO_ERROR);
    EXPECT_EQ(DosSetFileCache(handle, FILE_CACHE_START_WRITE | FILE_CACHE_FORGET), NO_ERROR);
    EXPECT_EQ(DosSetFileCache(handle, 0), NO_ERROR);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
    EXPECT_EQ(ReadWholeFile(PathOf("spool.dat")), bytes);
}

TEST_F(PlatformFileCacheTest, BadHandlesAndFlagsAreRefused)
{
    HFILE handle = 0;
    ASSERT_EQ(OpenForTest(PathOf("spool.dat"), REPLACE_OR_CREATE, READ_WRITE_DENY_WRITE, &handle),
              NO_ERROR);
    HFILE closed = handle;
    ASSERT_EQ(DosClose(handle), NO_ERROR);
    const struct {
        const char* what;
        HFILE handle;
        ULONG flags;
        APIRET rc;
    } cases[] = {
        {"no descriptor", 0xFFFFFFFF, FILE_CACHE_START_WRITE, ERROR_INVALID_HANDLE},
        {"closed handle, write", closed, FILE_CACHE_START_WRITE, ERROR_INVALID_HANDLE},
        {"closed handle, forget", closed, FILE_CACHE_FORGET, ERROR_INVALID_HANDLE},
        {"unknown flag", closed, 0x0004, ERROR_INVALID_PARAMETER},
        {"unknown flag beside a known one", closed, FILE_CACHE_FORGET | 0x8000,
         ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DosSetFileCache(c.handle, c.flags), c.rc) << c.what;
    }
}

} // namespace
