// CopyFileBytes and CopyFileBytesAt: bytes from one file pointer (or an offset) to another, in the kernel or, where the kernel or
// the file system refuses, through a buffer, with the same result either way; errors that are
// not refusals are reported, not papered over.
#include "platform/bytecopy.h"
#include "platform/platformtest.h"
#include "tests/platform/platformsupport.h"
#include "tests/support/files.h"

#include <cerrno>
#include <climits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr ULONG OPEN_EXISTING = OPEN_ACTION_OPEN_IF_EXISTS;
constexpr ULONG REPLACE_OR_CREATE = OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
constexpr ULONG READ_DENY_WRITE = OPEN_ACCESS_READONLY | OPEN_SHARE_DENYWRITE;
constexpr ULONG WRITE_DENY_WRITE = OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYWRITE;

// Larger than one buffer chunk and not a multiple of it; no byte repeats at a short distance.
std::string Contents(size_t size)
{
    std::string contents;
    for (int i = 0; contents.size() < size; i++) {
        contents += std::to_string(i) + ",";
    }
    contents.resize(size);
    return contents;
}

class PlatformByteCopyTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        ResetPlatformTest();
    }
    void TearDown() override
    {
        ResetPlatformTest();
        TempDirTest::TearDown();
    }

    // Opens source.dat to read (its pointer at `skip`) and target.dat, new, holding `head`.
    void OpenPair(const std::string& source, ULONG skip, const std::string& head, HFILE* from,
                  HFILE* to)
    {
        WriteWholeFile(PathOf("source.dat"), source);
        ASSERT_EQ(OpenForTest(PathOf("source.dat"), OPEN_EXISTING, READ_DENY_WRITE, from),
                  NO_ERROR);
        ASSERT_EQ(OpenForTest(PathOf("target.dat"), REPLACE_OR_CREATE, WRITE_DENY_WRITE, to),
                  NO_ERROR);
        ULONG position = 0;
        ASSERT_EQ(DosSetFilePtr(*from, static_cast<LONG>(skip), FILE_BEGIN, &position), NO_ERROR);
        ULONG written = 0;
        ASSERT_EQ(DosWrite(*to, head.data(), static_cast<ULONG>(head.size()), &written), NO_ERROR);
    }
};

// Whether copy_file_range runs or is refused as kernels and file systems refuse it, the bytes
// between the pointers are copied, both pointers move past them, and a copy that asks for more
// than the source has ends with its end.
TEST_F(PlatformByteCopyTest, CopiesBetweenThePointersInTheKernelOrThroughABuffer)
{
    struct Case {
        const char* what;
        int refusal; // errno that copy_file_range fails with; 0 lets it run
    };
    const Case cases[] = {
        {"in the kernel", 0},
        {"between file systems", EXDEV},
        {"not for these files", EINVAL},
        {"no such call", ENOSYS},
        {"not supported", EOPNOTSUPP},
    };
    const std::string source = Contents(200 * 1024 + 17);
    const ULONG skip = 26;
    const ULONG count = static_cast<ULONG>(source.size()) - skip - 100;
    for (const Case& c : cases) {
        ResetPlatformTest();
        RefuseKernelCopy(c.refusal);
        HFILE from = 0;
        HFILE to = 0;
        OpenPair(source, skip, "head:", &from, &to);
        ULONG copied = 0;
        EXPECT_EQ(CopyFileBytes(from, to, count, &copied), NO_ERROR) << c.what;
        EXPECT_EQ(copied, count) << c.what;
        // Both pointers stand behind the bytes copied.
        char next = 0;
        ULONG got = 0;
        EXPECT_EQ(DosRead(from, &next, 1, &got), NO_ERROR) << c.what;
        EXPECT_EQ(next, source[skip + count]) << c.what;
        ULONG written = 0;
        EXPECT_EQ(DosWrite(to, "|", 1, &written), NO_ERROR) << c.what;
        // The source ends first: the rest of it, and no error.
        EXPECT_EQ(CopyFileBytes(from, to, 1000, &copied), NO_ERROR) << c.what;
        EXPECT_EQ(copied, 99u) << c.what;
        EXPECT_EQ(CopyFileBytes(from, to, 1000, &copied), NO_ERROR) << c.what;
        EXPECT_EQ(copied, 0u) << c.what;
        EXPECT_EQ(DosClose(from), NO_ERROR);
        EXPECT_EQ(DosClose(to), NO_ERROR);
        EXPECT_EQ(ReadWholeFile(PathOf("target.dat")),
                  "head:" + source.substr(skip, count) + "|" + source.substr(skip + count + 1))
            << c.what;
        EXPECT_EQ(BufferedCopyCount() != 0, c.refusal != 0) << c.what;
        EXPECT_EQ(PlatformCallCount(CALL_CopyFileBytes), 3u) << c.what;
    }
}

// CopyFileBytesAt takes the bytes from the offset given, in the kernel or through the buffer
// alike: the source's file pointer is neither used nor moved, the target's moves past them,
// and a copy that asks for more than the source has from there ends with its end.
TEST_F(PlatformByteCopyTest, CopiesFromAnOffsetAndLeavesTheSourcePointer)
{
    const int refusals[] = {0, EXDEV, EINVAL, ENOSYS, EOPNOTSUPP};
    const std::string source = Contents(200 * 1024 + 17);
    const ULONG pointer = 7; // where the source's file pointer stands, far from the offsets
    const ULONG offset = 26;
    const ULONG count = static_cast<ULONG>(source.size()) - offset - 100;
    for (int refusal : refusals) {
        ResetPlatformTest();
        RefuseKernelCopy(refusal);
        HFILE from = 0;
        HFILE to = 0;
        OpenPair(source, pointer, "head:", &from, &to);
        ULONG copied = 0;
        EXPECT_EQ(CopyFileBytesAt(from, offset, to, count, &copied), NO_ERROR) << refusal;
        EXPECT_EQ(copied, count) << refusal;
        ULONG written = 0;
        EXPECT_EQ(DosWrite(to, "|", 1, &written), NO_ERROR) << refusal;
        // From near the end: the rest of the source; from its end and beyond: nothing.
        EXPECT_EQ(CopyFileBytesAt(from, offset + count + 1, to, 1000, &copied), NO_ERROR)
            << refusal;
        EXPECT_EQ(copied, 99u) << refusal;
        for (ULONG beyond : {static_cast<ULONG>(source.size()), 0xFFFFFFFFu}) {
            EXPECT_EQ(CopyFileBytesAt(from, beyond, to, 1000, &copied), NO_ERROR) << refusal;
            EXPECT_EQ(copied, 0u) << refusal;
        }
        // The source's pointer is where it was.
        char next = 0;
        ULONG got = 0;
        EXPECT_EQ(DosRead(from, &next, 1, &got), NO_ERROR) << refusal;
        EXPECT_EQ(next, source[pointer]) << refusal;
        EXPECT_EQ(DosClose(from), NO_ERROR);
        EXPECT_EQ(DosClose(to), NO_ERROR);
        EXPECT_EQ(ReadWholeFile(PathOf("target.dat")),
                  "head:" + source.substr(offset, count) + "|" + source.substr(offset + count + 1))
            << refusal;
        EXPECT_EQ(BufferedCopyCount() != 0, refusal != 0) << refusal;
        // Both forms are one call of the byte copy, with one fault point.
        EXPECT_EQ(PlatformCallCount(CALL_CopyFileBytes), 4u) << refusal;
    }

    // Its errors and bad arguments are those of CopyFileBytes.
    ResetPlatformTest();
    RefuseKernelCopy(ENOSPC);
    HFILE from = 0;
    HFILE to = 0;
    OpenPair(Contents(4096), 0, "", &from, &to);
    ULONG copied = 1;
    EXPECT_EQ(CopyFileBytesAt(from, offset, to, 4096, &copied), ERROR_DISK_FULL);
    EXPECT_EQ(copied, 0u);
    RefuseKernelCopy(0);
    EXPECT_EQ(CopyFileBytesAt(from, offset, to, 10, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CopyFileBytesAt(static_cast<HFILE>(INT_MAX) + 1, offset, to, 10, &copied),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(CopyFileBytesAt(from, offset, static_cast<HFILE>(INT_MAX) + 1, 10, &copied),
              ERROR_INVALID_HANDLE);
    FailNthCall(CALL_CopyFileBytes, 1, ERROR_DISK_FULL);
    EXPECT_EQ(CopyFileBytesAt(from, offset, to, 10, &copied), ERROR_DISK_FULL);
    EXPECT_EQ(DosClose(from), NO_ERROR);
    EXPECT_EQ(CopyFileBytesAt(from, offset, to, 10, &copied), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosClose(to), NO_ERROR);
    EXPECT_EQ(FileSize(PathOf("target.dat")), 0);
}

// An error that is no refusal is the copy's error, as a read or a write would report it: no
// buffer takes over, and nothing is counted as copied.
TEST_F(PlatformByteCopyTest, ErrorsThatAreNoRefusalAreReported)
{
    struct Case {
        int err;
        APIRET code;
    };
    const Case cases[] = {
        {ENOSPC, ERROR_DISK_FULL},
        {EFBIG, ERROR_DISK_FULL},
        {EIO, ERROR_WRITE_FAULT},
        {EBADF, ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        ResetPlatformTest();
        RefuseKernelCopy(c.err);
        HFILE from = 0;
        HFILE to = 0;
        OpenPair(Contents(4096), 0, "", &from, &to);
        ULONG copied = 1;
        EXPECT_EQ(CopyFileBytes(from, to, 4096, &copied), c.code) << c.err;
        EXPECT_EQ(copied, 0u) << c.err;
        EXPECT_EQ(BufferedCopyCount(), 0u) << c.err;
        EXPECT_EQ(DosClose(from), NO_ERROR);
        EXPECT_EQ(DosClose(to), NO_ERROR);
        EXPECT_EQ(FileSize(PathOf("target.dat")), 0) << c.err;
    }
}

TEST_F(PlatformByteCopyTest, BadArgumentsAreRefused)
{
    HFILE from = 0;
    HFILE to = 0;
    OpenPair(Contents(100), 0, "", &from, &to);
    ULONG copied = 0;
    EXPECT_EQ(CopyFileBytes(from, to, 10, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CopyFileBytes(static_cast<HFILE>(INT_MAX) + 1, to, 10, &copied),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(CopyFileBytes(from, static_cast<HFILE>(INT_MAX) + 1, 10, &copied),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosClose(from), NO_ERROR);
    EXPECT_EQ(CopyFileBytes(from, to, 10, &copied), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosClose(to), NO_ERROR);
    EXPECT_EQ(FileSize(PathOf("target.dat")), 0);
}

// A target on another file system, where the kernel refuses to copy by itself: the buffer
// copies it whole, and a file system that fills up gives ERROR_DISK_FULL with what fitted.
TEST_F(PlatformByteCopyTest, AcrossFileSystemsAndOntoAFullOne)
{
    std::string mountPoint = PathOf("small");
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    const std::string source = Contents(300 * 1024 + 5);
    WriteWholeFile(PathOf("source.dat"), source);
    int status = RunOnSmallTmpfs(mountPoint, 1024 * 1024, [&]() {
        for (const char* name : {"/whole.dat", "/full.dat"}) {
            HFILE from = 0;
            HFILE to = 0;
            if (OpenForTest(PathOf("source.dat"), OPEN_EXISTING, READ_DENY_WRITE, &from) !=
                    NO_ERROR ||
                OpenForTest(mountPoint + name, REPLACE_OR_CREATE, WRITE_DENY_WRITE, &to) !=
                    NO_ERROR) {
                return 1;
            }
            ULONG copied = 0;
            APIRET rc = CopyFileBytes(from, to, static_cast<ULONG>(source.size()), &copied);
            DosClose(from);
            DosClose(to);
            if (std::string(name) == "/whole.dat") {
                if (rc != NO_ERROR || copied != source.size() ||
                    ReadWholeFile(mountPoint + name) != source || BufferedCopyCount() != 1) {
                    return 2;
                }
                // The rest of the 1 MB: three more copies do not fit.
                WriteWholeFile(mountPoint + "/filler.dat", std::string(600 * 1024, 'f'));
                continue;
            }
            if (rc != ERROR_DISK_FULL || copied >= source.size() ||
                static_cast<off_t>(copied) != FileSize(mountPoint + name)) {
                return 3;
            }
        }
        return 0;
    });
    if (status == TMPFS_UNAVAILABLE) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    EXPECT_EQ(status, 0);
}

} // namespace
