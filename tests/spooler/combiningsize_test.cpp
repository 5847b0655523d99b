// Combining of large spool files: a TRACEBUF.TRC whose size does not fit the combined header's
// 32-bit length is refused before anything is written, and one of 2 ... 4 GB is made whole.
// The spool files are sparse, so that they take no room on disk.
#include "platform/os2error.h"
#include "spooler/combining.h"
#include "tests/spooler/combiningsupport.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"
#include "tracefile/spoolheader.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string TOO_LARGE_PREFIX = "Spool files too large to combine: TRACEBUF.TRC would be ";

// A used spool file n of header and `length` payload bytes, dated 12:minute, all of it a hole
// but the marks at the payload's first and last 8 bytes.
void WriteSparseSpoolFile(int n, ULONG length, int minute)
{
    std::string name = SpoolName(n);
    WriteWholeFile(name, Header(length, At(minute)));
    int fd = open(name.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(SPOOL_HEADER_SIZE) + length), 0) << name;
    std::string head = "head " + std::to_string(n) + "  ";
    std::string tail = "tail " + std::to_string(n) + "  ";
    if (length >= 16) {
        ASSERT_EQ(pwrite(fd, head.data(), 8, SPOOL_HEADER_SIZE), 8);
        ASSERT_EQ(pwrite(fd, tail.data(), 8, static_cast<off_t>(SPOOL_HEADER_SIZE) + length - 8),
                  8);
    }
    ASSERT_EQ(close(fd), 0);
}

std::string ReadAt(const std::string& name, uint64_t offset, size_t count)
{
    int fd = open(name.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << name;
    std::string bytes(count, '\0');
    EXPECT_EQ(pread(fd, bytes.data(), count, static_cast<off_t>(offset)),
              static_cast<ssize_t>(count));
    close(fd);
    return bytes;
}

// At the limit: a joined size of exactly 2^32 - 1 passes the size test (and then fails where
// the disk is made full at its first payload); one byte more is refused before any file is
// read for its payload or TRACEBUF.TRC is touched.
TEST_F(Combining, AJoinedSizeBeyond32BitsIsRefusedBeforeAnythingIsWritten)
{
    struct Case {
        const char* what;
        std::vector<ULONG> lengths; // payloads of TRACEBUF.000 ... , 000 the oldest
        ULONG code;
        std::string output;
    };
    const ULONG half = 0x7FFFFFF0;
    const Case cases[] = {
        {"exactly 2^32 - 1", {half, 0xFFFFFFFFu - SPOOL_HEADER_SIZE - half}, ERROR_DISK_FULL,
         RunLine(0, 1) + "Unable to write output buffer. rc=112\n"},
        {"2^32", {half, 0xFFFFFFFFu - SPOOL_HEADER_SIZE - half + 1}, 8,
         TOO_LARGE_PREFIX + "4294967296 bytes, more than 4294967295.\n"},
        {"three files of 1.5 GB", {1500000000, 1500000000, 1500000000}, 8,
         TOO_LARGE_PREFIX + "4500000026 bytes, more than 4294967295.\n"},
        // An unused file lowers the highest number: the files above it take no part.
        {"the large file above an unused one", {100, 200, 0, 0xFFFFFF00}, 0,
         Unused(2) + RunLine(0, 1) + CREATED_LINE},
    };
    for (const Case& c : cases) {
        ScopedTempCwd caseDirectory;
        ResetPlatformTest();
        for (size_t n = 0; n < c.lengths.size(); n++) {
            WriteSparseSpoolFile(static_cast<int>(n), c.lengths[n], 10 + static_cast<int>(n));
        }
        WriteWholeFile(COMBINED, EARLIER_COMBINED);
        // A case that passes the size test is stopped at its first payload, before 4 GB are
        // copied.
        if (c.code == ERROR_DISK_FULL) {
            FailNthCall(CALL_CopyFileBytes, 1, ERROR_DISK_FULL);
        }
        EXPECT_EQ(Run(), c.code) << c.what;
        EXPECT_EQ(printed.all, c.output) << c.what;
        if (c.output.compare(0, TOO_LARGE_PREFIX.size(), TOO_LARGE_PREFIX) == 0) {
            EXPECT_EQ(printed.flushed, printed.all) << c.what;
            EXPECT_EQ(PlatformCallCount(CALL_CopyFileBytes), 0u) << c.what;
            EXPECT_EQ(PlatformCallCount(CALL_DosWrite), 0u) << c.what;
        }
        if (c.code != 0) {
            EXPECT_EQ(ReadWholeFile(COMBINED), EARLIER_COMBINED) << c.what;
        } else {
            EXPECT_EQ(FileSize(COMBINED), static_cast<off_t>(SPOOL_HEADER_SIZE + 300)) << c.what;
        }
        std::set<std::string> expected = {COMBINED};
        for (size_t n = 0; n < c.lengths.size(); n++) {
            expected.insert(SpoolName(static_cast<int>(n)));
        }
        EXPECT_EQ(DirectoryEntries("."), expected) << c.what << ": a temporary file was left";
    }
}

// Mounts a tmpfs of `sizeBytes` over the current directory, in a mount namespace of this
// (child) process alone, and enters it; false where that is not permitted.
bool EnterPrivateTmpfs(size_t sizeBytes)
{
    char here[PATH_MAX];
    std::string options = "size=" + std::to_string(sizeBytes);
    return getcwd(here, sizeof here) != nullptr && unshare(CLONE_NEWNS) == 0 &&
           mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("kelvard-test", here, "tmpfs", 0, options.c_str()) == 0 && chdir(here) == 0;
}

// Above 2 GB the file pointer can no longer be moved by a signed 32-bit offset from the
// beginning; the combined file is still finished, whole and in order. The run writes about
// 2.1 GB: in a child, on a tmpfs of its own where that may be mounted (it goes with the
// child), otherwise in the temporary directory, where it is slower.
TEST_F(Combining, AJoinedSizeAbove2GigabytesIsMadeWhole)
{
    const ULONG length = 0x80000000u / 5 + 4096; // five of them pass 2^31
    const uint64_t total = SPOOL_HEADER_SIZE + 5ull * length;
    fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!EnterPrivateTmpfs(total + (64u << 20))) {
            struct statvfs space;
            if (statvfs(".", &space) != 0 ||
                static_cast<uint64_t>(space.f_bavail) * space.f_frsize < total + (1ull << 30)) {
                _exit(77);
            }
        }
        // 003 is the oldest: the runs are 003 ... 004 and 000 ... 002.
        const int minutes[] = {13, 14, 15, 10, 11};
        for (int n = 0; n < 5; n++) {
            WriteSparseSpoolFile(n, length, minutes[n]);
        }
        EXPECT_EQ(Run(), 0u) << printed.all;
        EXPECT_EQ(printed.all, RunLine(3, 4) + RunLine(0, 2) + CREATED_LINE);
        EXPECT_EQ(FileSize(COMBINED), static_cast<off_t>(total));
        std::string header = ReadAt(COMBINED, 0, SPOOL_HEADER_SIZE);
        EXPECT_EQ(SpoolFileLength(Bytes(header)), static_cast<ULONG>(total));
        EXPECT_EQ(header.substr(4), ReadAt(SpoolName(2), 4, SPOOL_HEADER_SIZE - 4))
            << "the header of the newest file, TRACEBUF.002";
        const int order[] = {3, 4, 0, 1, 2};
        for (int i = 0; i < 5; i++) {
            uint64_t payload = SPOOL_HEADER_SIZE + static_cast<uint64_t>(i) * length;
            EXPECT_EQ(ReadAt(COMBINED, payload, 8), "head " + std::to_string(order[i]) + "  ");
            EXPECT_EQ(ReadAt(COMBINED, payload + length - 8, 8),
                      "tail " + std::to_string(order[i]) + "  ");
        }
        EXPECT_EQ(unlink(COMBINED.c_str()), 0);
        fflush(stdout);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no tmpfs and less than " << (total >> 30) + 2 << " GB free in "
                     << directory.path;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are above";
}

} // namespace
