// DosRead, DosWrite, DosSetFilePtr and DosClose: transfers that loop, end of file, a full
// disk and the file size limit, file pointer moves, and close errors. DosSetFilePtrAndWrite:
// the same move and write in one call, failing as the two calls would.
#include "tests/platform/platformsupport.h"
#include "tests/support/files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr ULONG OPEN_EXISTING = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
constexpr ULONG REPLACE_OR_CREATE = OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
constexpr ULONG WRITE_DENY_WRITE = OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYWRITE;
constexpr ULONG READ_DENY_NONE = OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE;

using PlatformFileIoTest = TempDirTest;

TEST_F(PlatformFileIoTest, ReadAtEndOfFileSucceedsWithWhatItGot)
{
    WriteWholeFile(PathOf("file.dat"), "0123456789");
    HFILE handle = 0;
    ASSERT_EQ(OpenForTest(PathOf("file.dat"), OPEN_EXISTING, READ_DENY_NONE, &handle), NO_ERROR);
    char buffer[100] = {};
    ULONG got = 12345;
    EXPECT_EQ(DosRead(handle, buffer, sizeof buffer, &got), NO_ERROR);
    EXPECT_EQ(std::string(buffer, got), "0123456789");
    EXPECT_EQ(DosRead(handle, buffer, sizeof buffer, &got), NO_ERROR);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
}

// A packet socket hands out one packet per read, so only a read that loops gets both.
TEST_F(PlatformFileIoTest, ReadLoopsOverPartialTransfers)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(write(pair[1], "abc", 3), 3);
    ASSERT_EQ(write(pair[1], "def", 3), 3);
    ASSERT_EQ(close(pair[1]), 0);
    char buffer[8] = {};
    ULONG got = 0;
    EXPECT_EQ(DosRead(static_cast<HFILE>(pair[0]), buffer, 6, &got), NO_ERROR);
    EXPECT_EQ(std::string(buffer, got), "abcdef");
    EXPECT_EQ(DosClose(static_cast<HFILE>(pair[0])), NO_ERROR);
}

TEST_F(PlatformFileIoTest, WriteWithoutCountPointerWritesEverything)
{
    HFILE handle = 0;
    ASSERT_EQ(OpenForTest(PathOf("file.dat"), REPLACE_OR_CREATE, WRITE_DENY_WRITE, &handle),
              NO_ERROR);
    EXPECT_EQ(DosWrite(handle, "spooled", 7, nullptr), NO_ERROR);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
    EXPECT_EQ(ReadWholeFile(PathOf("file.dat")), "spooled");
}

// Past RLIMIT_FSIZE the kernel writes what fits and then refuses; the call must report a
// full disk, never success with fewer bytes, and must not be killed by SIGXFSZ. The limit is
// set in a child so that it cannot leak into other tests.
TEST_F(PlatformFileIoTest, WritePastTheFileSizeLimitIsDiskFull)
{
    constexpr int WRONG_COUNT = 200;
    constexpr int SETUP_FAILED = 201;
    std::string file = PathOf("limited.dat");
    int status = RunInChild([&]() {
        struct rlimit limit = {1000, 1000};
        HFILE handle = 0;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0 ||
            OpenForTest(file, REPLACE_OR_CREATE, WRITE_DENY_WRITE, &handle) != NO_ERROR) {
            return SETUP_FAILED;
        }
        std::vector<char> bytes(900, 'a');
        ULONG written = 0;
        if (DosWrite(handle, bytes.data(), 900, &written) != NO_ERROR || written != 900) {
            return SETUP_FAILED;
        }
        APIRET rc = DosWrite(handle, bytes.data(), 200, &written);
        if (written != 100) {
            return WRONG_COUNT;
        }
        return static_cast<int>(rc);
    });
    EXPECT_EQ(status, static_cast<int>(ERROR_DISK_FULL));
    EXPECT_EQ(FileSize(file), 1000);

    // An initial size past the limit fails the open itself.
    status = RunInChild([&]() {
        struct rlimit limit = {1000, 1000};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return SETUP_FAILED;
        }
        HFILE handle = 0;
        return static_cast<int>(
            OpenForTest(PathOf("sized.dat"), REPLACE_OR_CREATE, WRITE_DENY_WRITE, &handle, 2000));
    });
    EXPECT_EQ(status, static_cast<int>(ERROR_DISK_FULL));
}

// A small tmpfs, mounted where that is permitted, fills up for real: both a write that does
// not fit and an initial size that does not fit are a full disk.
TEST_F(PlatformFileIoTest, FullFileSystemIsDiskFull)
{
    std::string mountPoint = PathOf("small");
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    std::string file = mountPoint + "/spool.000";
    int status = RunOnSmallTmpfs(mountPoint, 64 * 1024, [&]() {
        HFILE handle = 0;
        if (OpenForTest(file, REPLACE_OR_CREATE, WRITE_DENY_WRITE, &handle) != NO_ERROR) {
            return 201;
        }
        std::vector<char> bytes(1024 * 1024, 'a');
        ULONG written = 0;
        APIRET rc = DosWrite(handle, bytes.data(), static_cast<ULONG>(bytes.size()), &written);
        if (rc == NO_ERROR || written >= bytes.size()) {
            return 202;
        }
        return static_cast<int>(rc);
    });
    if (status == TMPFS_UNAVAILABLE) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    EXPECT_EQ(status, static_cast<int>(ERROR_DISK_FULL));

    status = RunOnSmallTmpfs(mountPoint, 64 * 1024, [&]() {
        HFILE handle = 0;
        return static_cast<int>(
            OpenForTest(file, REPLACE_OR_CREATE, WRITE_DENY_WRITE, &handle, 1024 * 1024));
    });
    EXPECT_EQ(status, static_cast<int>(ERROR_DISK_FULL));
}

struct SeekCase {
    const char* name;
    LONG distance;
    ULONG method;
    APIRET expectedRc;
    ULONG expectedPosition; // the file pointer afterwards, also after a refusal
};

// Tables print by case name in test listings.
void PrintTo(const SeekCase& tableCase, std::ostream* out)
{
    *out << tableCase.name;
}

// The file is a sparse one just under 4 GB, so that moves past what a ULONG reports can be
// tried; the pointer starts at 10.
constexpr ULONG SPARSE_SIZE = 0xFFFFFF00u;

const std::vector<SeekCase> SEEK_CASES = {
    {"FromBeginning", 5, FILE_BEGIN, NO_ERROR, 5},
    {"FromCurrent", 3, FILE_CURRENT, NO_ERROR, 13},
    {"BackFromEnd", -2, FILE_END, NO_ERROR, SPARSE_SIZE - 2},
    {"ToLastReportable", 0xFF, FILE_END, NO_ERROR, 0xFFFFFFFFu},
    {"PastWhatAUlongReports", 0x100, FILE_END, ERROR_SEEK, 10},
    {"NegativeFromBeginning", -1, FILE_BEGIN, ERROR_NEGATIVE_SEEK, 10},
    {"NegativeFromCurrent", -11, FILE_CURRENT, ERROR_NEGATIVE_SEEK, 10},
    {"UnknownMethod", 0, 3, ERROR_INVALID_FUNCTION, 10},
};

class PlatformSeekTable : public TempDirTest, public testing::WithParamInterface<SeekCase> {};

TEST_P(PlatformSeekTable, MovesOrRefusesAndKeepsThePointer)
{
    const SeekCase& seekCase = GetParam();
    std::string file = PathOf("sparse.dat");
    WriteWholeFile(file, "");
    ASSERT_EQ(truncate(file.c_str(), SPARSE_SIZE), 0);
    HFILE handle = 0;
    ASSERT_EQ(OpenForTest(file, OPEN_EXISTING, READ_DENY_NONE, &handle), NO_ERROR);
    ULONG position = 0;
    ASSERT_EQ(DosSetFilePtr(handle, 10, FILE_BEGIN, &position), NO_ERROR);

    position = 12345;
    EXPECT_EQ(DosSetFilePtr(handle, seekCase.distance, seekCase.method, &position),
              seekCase.expectedRc);
    if (seekCase.expectedRc == NO_ERROR) {
        EXPECT_EQ(position, seekCase.expectedPosition);
    }
    ULONG now = 0;
    ASSERT_EQ(DosSetFilePtr(handle, 0, FILE_CURRENT, &now), NO_ERROR);
    EXPECT_EQ(now, seekCase.expectedPosition);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Moves, PlatformSeekTable, testing::ValuesIn(SEEK_CASES),
                         [](const testing::TestParamInfo<SeekCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

TEST_F(PlatformFileIoTest, BadHandlesAreInvalidHandle)
{
    HFILE handle = 0;
    ASSERT_EQ(OpenForTest(PathOf("file.dat"), REPLACE_OR_CREATE, WRITE_DENY_WRITE, &handle),
              NO_ERROR);
    ASSERT_EQ(DosClose(handle), NO_ERROR);
    char buffer[4];
    ULONG count = 0;
    for (HFILE bad : {handle, static_cast<HFILE>(0x7FFFFFFF), static_cast<HFILE>(0xFFFFFFFF)}) {
        EXPECT_EQ(DosClose(bad), ERROR_INVALID_HANDLE) << bad;
        EXPECT_EQ(DosRead(bad, buffer, sizeof buffer, &count), ERROR_INVALID_HANDLE) << bad;
        EXPECT_EQ(DosWrite(bad, "abcd", 4, &count), ERROR_INVALID_HANDLE) << bad;
        EXPECT_EQ(DosSetFilePtr(bad, 0, FILE_BEGIN, &count), ERROR_INVALID_HANDLE) << bad;
    }
}

TEST_F(PlatformFileIoTest, MoveAndWriteInOneCallWritesAtThePositionAndLeavesThePointer)
{
    std::string file = PathOf("spool.dat");
    WriteWholeFile(file, "0123456789ABCDEF");
    HFILE handle = 0;
    ASSERT_EQ(OpenForTest(file, OPEN_EXISTING, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYWRITE,
                          &handle),
              NO_ERROR);
    ULONG position = 0;
    ASSERT_EQ(DosSetFilePtr(handle, 5, FILE_BEGIN, &position), NO_ERROR);
    const struct {
        LONG at;
        std::string bytes;
        std::string after;
    } cases[] = {
        {0, "xyz", "xyz3456789ABCDEF"},
        {14, "<end>", "xyz3456789ABCD<end>"},
        {0, std::string(40, 'w'), std::string(40, 'w')},
        {0, "", std::string(40, 'w')},
    };
    for (const auto& c : cases) {
        ULONG written = 12345;
        ULONG moveRc = 12345;
        EXPECT_EQ(DosSetFilePtrAndWrite(handle, c.at, c.bytes.data(),
                                        static_cast<ULONG>(c.bytes.size()), &written, &moveRc),
                  NO_ERROR)
            << c.after;
        EXPECT_EQ(moveRc, NO_ERROR) << c.after;
        EXPECT_EQ(written, c.bytes.size()) << c.after;
        EXPECT_EQ(ReadWholeFile(file), c.after);
        ASSERT_EQ(DosSetFilePtr(handle, 0, FILE_CURRENT, &position), NO_ERROR);
        EXPECT_EQ(position, 5u) << "the file pointer stays where it was";
    }
    EXPECT_EQ(DosClose(handle), NO_ERROR);
}

// Each kind of handle that makes the move or the write fail: the one call reports the move's
// failure as DosSetFilePtr does and the write's as DosWrite does, so that a caller prints the
// same line as with the two calls, and it writes nothing where the move fails.
TEST_F(PlatformFileIoTest, MoveAndWriteInOneCallFailsAsTheTwoCallsWould)
{
    std::string readOnlyFile = PathOf("read-only.dat");
    WriteWholeFile(readOnlyFile, "keep");
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    HFILE readOnly = 0;
    ASSERT_EQ(OpenForTest(readOnlyFile, OPEN_EXISTING, READ_DENY_NONE, &readOnly), NO_ERROR);
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    HFILE writable = 0;
    ASSERT_EQ(OpenForTest(PathOf("writable.dat"), REPLACE_OR_CREATE, WRITE_DENY_WRITE, &writable),
              NO_ERROR);
    // Closed last, so that no other open takes its descriptor.
    HFILE closed = 0;
    ASSERT_EQ(OpenForTest(PathOf("closed.dat"), REPLACE_OR_CREATE, WRITE_DENY_WRITE, &closed),
              NO_ERROR);
    ASSERT_EQ(DosClose(closed), NO_ERROR);
    const struct {
        const char* what;
        HFILE handle;
        LONG at;
        ULONG size;
        APIRET moveRc;  // what DosSetFilePtr gives
        APIRET writeRc; // what DosWrite then gives, if the move succeeded
    } cases[] = {
        {"a closed handle", closed, 0, 4, ERROR_INVALID_HANDLE, 0},
        {"a closed handle, nothing to write", closed, 0, 0, ERROR_INVALID_HANDLE, 0},
        {"a handle beyond any descriptor", 0x7FFFFFFF, 0, 4, ERROR_INVALID_HANDLE, 0},
        {"no handle at all", 0xFFFFFFFF, 0, 4, ERROR_INVALID_HANDLE, 0},
        {"a pipe", static_cast<HFILE>(pipeEnds[1]), 0, 4, ERROR_SEEK, 0},
        {"a negative position", writable, -1, 4, ERROR_NEGATIVE_SEEK, 0},
        {"a file open for reading", readOnly, 0, 4, NO_ERROR, ERROR_INVALID_HANDLE},
        {"a full device", static_cast<HFILE>(full), 0, 4, NO_ERROR, ERROR_DISK_FULL},
    };
    for (const auto& c : cases) {
        ULONG count = 0;
        EXPECT_EQ(DosSetFilePtr(c.handle, c.at, FILE_BEGIN, &count), c.moveRc) << c.what;
        if (c.moveRc == NO_ERROR) {
            EXPECT_EQ(DosWrite(c.handle, "data", c.size, &count), c.writeRc) << c.what;
        }
        ULONG moveRc = 12345;
        APIRET rc = DosSetFilePtrAndWrite(c.handle, c.at, "data", c.size, &count, &moveRc);
        EXPECT_EQ(moveRc, c.moveRc) << c.what;
        EXPECT_EQ(rc, c.moveRc != NO_ERROR ? c.moveRc : c.writeRc) << c.what;
    }
    EXPECT_EQ(ReadWholeFile(readOnlyFile), "keep");
    EXPECT_EQ(FileSize(PathOf("writable.dat")), 0) << "the negative position wrote";
    ULONG moveRc = 0;
    EXPECT_EQ(DosSetFilePtrAndWrite(writable, 0, "data", 4, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosSetFilePtrAndWrite(writable, 0, nullptr, 4, nullptr, &moveRc),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosClose(writable), NO_ERROR);
    EXPECT_EQ(DosClose(readOnly), NO_ERROR);
    close(full);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

// Past RLIMIT_FSIZE the write is cut as DosWrite's is: a full disk with the bytes that fit.
TEST_F(PlatformFileIoTest, MoveAndWriteInOneCallPastTheFileSizeLimitIsDiskFull)
{
    std::string file = PathOf("limited.dat");
    int status = RunInChild([&]() {
        struct rlimit limit = {1000, 1000};
        HFILE handle = 0;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0 ||
            OpenForTest(file, REPLACE_OR_CREATE, WRITE_DENY_WRITE, &handle) != NO_ERROR) {
            return 201;
        }
        std::vector<char> bytes(1200, 'a');
        ULONG written = 0;
        ULONG moveRc = 0;
        APIRET rc = DosSetFilePtrAndWrite(handle, 0, bytes.data(), 1200, &written, &moveRc);
        return written == 1000 && moveRc == NO_ERROR ? static_cast<int>(rc) : 200;
    });
    EXPECT_EQ(status, static_cast<int>(ERROR_DISK_FULL));
    EXPECT_EQ(FileSize(file), 1000);
}

} // namespace
