// Files and their owners: the protection DosOpen gives what it creates or replaces, the one
// DosCopy takes from its source, and files of another user or with a second name, which are
// never written.
#include "platform/fileprotection.h"
#include "tests/platform/platformsupport.h"
#include "tests/support/files.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr ULONG REPLACE_OR_CREATE = OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
constexpr ULONG CREATE_ONLY = OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
constexpr ULONG OPEN_EXISTING = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
constexpr ULONG WRITE_DENY_WRITE = OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYWRITE;
constexpr ULONG READ_DENY_NONE = OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE;
constexpr gid_t OTHER_GROUP = 65534;

struct stat StatusOf(const std::string& path)
{
    struct stat info = {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info;
}

// Each test sets the umask it checks against and clears the protection for new files after.
class PlatformFileProtectionTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        savedMask = umask(022);
    }
    void TearDown() override
    {
        ClearNewFileProtection();
        umask(savedMask);
        TempDirTest::TearDown();
    }
    mode_t savedMask = 0;
};

// A created or replaced file gets the protection set, less the umask, and its group; a replaced
// file loses what it had. Without a protection set, files are made as Linux makes them and a
// replaced file keeps its mode.
TEST_F(PlatformFileProtectionTest, CreatedAndReplacedFilesGetTheProtectionSet)
{
    const gid_t group = geteuid() == 0 ? OTHER_GROUP : getegid();
    struct Case {
        const char* what;
        bool set;
        FileProtection protection;
        mode_t umaskValue;
        bool existing;     // a file of mode 0666 is there and is replaced
        mode_t mode;
        bool checkGroup;
    };
    const Case cases[] = {
        {"owner alone, created", true, {0600, 0}, 022, false, 0600, false},
        {"owner alone, replaced", true, {0600, 0}, 022, true, 0600, false},
        {"group, created", true, {0640, group}, 022, false, 0640, true},
        {"group, replaced", true, {0640, group}, 022, true, 0640, true},
        {"everyone, created", true, {0644, group}, 022, false, 0644, false},
        {"everyone, umask 077", true, {0644, group}, 077, true, 0600, false},
        {"owner's bits are always given", true, {0040, group}, 022, false, 0640, true},
        {"none set, created", false, {}, 022, false, 0644, false},
        {"none set, replaced", false, {}, 022, true, 0666, false},
    };
    for (const Case& c : cases) {
        std::string path = PathOf("file.dat");
        unlink(path.c_str());
        if (c.existing) {
            WriteWholeFile(path, "earlier");
            ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        }
        umask(c.umaskValue);
        if (c.set) {
            ASSERT_EQ(SetNewFileProtection(c.protection), NO_ERROR) << c.what;
        } else {
            ClearNewFileProtection();
        }
        HFILE handle = 0;
        ASSERT_EQ(OpenForTest(path, REPLACE_OR_CREATE, WRITE_DENY_WRITE, &handle, 10), NO_ERROR)
            << c.what;
        struct stat info = StatusOf(path);
        EXPECT_EQ(info.st_mode & 07777, c.mode) << c.what;
        if (c.checkGroup) {
            EXPECT_EQ(info.st_gid, group) << c.what;
        }
        FileProtection queried = {};
        ASSERT_EQ(QueryFileProtection(handle, &queried), NO_ERROR);
        EXPECT_EQ(queried.permissions, 0600 | (c.mode & 0044)) << c.what;
        EXPECT_EQ(queried.group, static_cast<ULONG>(info.st_gid)) << c.what;
        // The same from the query that also gives the size: the 10 bytes it was opened with.
        FileProtection withSize = {};
        uint64_t size = 0;
        ASSERT_EQ(QueryFileProtectionAndSize(handle, &withSize, &size), NO_ERROR);
        EXPECT_EQ(withSize.permissions, queried.permissions) << c.what;
        EXPECT_EQ(withSize.group, queried.group) << c.what;
        EXPECT_EQ(size, 10u) << c.what;
        EXPECT_EQ(DosClose(handle), NO_ERROR);
    }
    FileProtection queried;
    uint64_t size = 0;
    EXPECT_EQ(QueryFileProtection(0xFFFFFFF0u, &queried), ERROR_INVALID_HANDLE);
    EXPECT_EQ(QueryFileProtection(0, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QueryFileProtectionAndSize(0xFFFFFFF0u, &queried, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(QueryFileProtectionAndSize(0, nullptr, &size), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QueryFileProtectionAndSize(0, &queried, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SetNewFileProtection(FileProtection{0660, 0}), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SetNewFileProtection(FileProtection{0700, 0}), ERROR_INVALID_PARAMETER);
}

// A process may give a file only to a group it belongs to; for any other the file stays closed
// to the group rather than open to the wrong one.
TEST_F(PlatformFileProtectionTest, AGroupTheProcessMayNotGiveIsDropped)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs a user to become";
    }
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    int status = RunInChild([&]() {
        if (!BecomeUnprivileged() ||
            SetNewFileProtection(FileProtection{0640, 0}) != NO_ERROR) { // root's group
            return 200;
        }
        HFILE handle = 0;
        APIRET rc = OpenForTest(PathOf("mine.dat"), CREATE_ONLY, WRITE_DENY_WRITE, &handle);
        if (rc != NO_ERROR) {
            return static_cast<int>(rc);
        }
        struct stat info;
        if (fstat(static_cast<int>(handle), &info) != 0) {
            return 201;
        }
        return (info.st_mode & 07777) == 0600 && info.st_gid == UNPRIVILEGED_ID ? 0 : 202;
    });
    EXPECT_EQ(status, 0);
}

// DosCopy's target takes the source's read bits and group, not the protection set for new
// files, nor the mode of a target it replaces.
TEST_F(PlatformFileProtectionTest, ACopyTakesItsSourcesProtection)
{
    const gid_t group = geteuid() == 0 ? OTHER_GROUP : getegid();
    struct Case {
        mode_t source;
        mode_t copy;
    };
    ASSERT_EQ(SetNewFileProtection(FileProtection{0644, 0}), NO_ERROR);
    for (const Case& c : {Case{0600, 0600}, Case{0640, 0640}, Case{0644, 0644}, Case{0660, 0640},
                          Case{0400, 0600}}) {
        WriteWholeFile(PathOf("source.dat"), "traced");
        ASSERT_EQ(chown(PathOf("source.dat").c_str(), geteuid(), group), 0);
        ASSERT_EQ(chmod(PathOf("source.dat").c_str(), c.source), 0);
        WriteWholeFile(PathOf("target.dat"), "earlier");
        ASSERT_EQ(chmod(PathOf("target.dat").c_str(), 0666), 0);
        ASSERT_EQ(DosCopy(PathOf("source.dat").c_str(), PathOf("target.dat").c_str(),
                          DCPY_EXISTING),
                  NO_ERROR)
            << std::oct << c.source;
        struct stat info = StatusOf(PathOf("target.dat"));
        EXPECT_EQ(info.st_mode & 07777, c.copy) << std::oct << c.source;
        if ((c.copy & 0040) != 0) {
            EXPECT_EQ(info.st_gid, group) << std::oct << c.source;
        }
        EXPECT_EQ(ReadWholeFile(PathOf("target.dat")), "traced");
        ASSERT_EQ(chmod(PathOf("source.dat").c_str(), 0600), 0);
    }
}

// Another user's file is theirs: no open that may write it succeeds, not even root's, and it
// keeps its contents; reading it is as permitted as ever. A file with a second name is not
// created or replaced through either name.
TEST_F(PlatformFileProtectionTest, FilesOfOtherUsersAndWithSecondNamesAreNotWritten)
{
    struct Case {
        const char* what;
        ULONG flags;
        ULONG mode;
        APIRET rc;
    };
    const Case writes[] = {
        {"replace", REPLACE_OR_CREATE, WRITE_DENY_WRITE, ERROR_ACCESS_DENIED},
        {"open to write", OPEN_EXISTING, WRITE_DENY_WRITE, ERROR_ACCESS_DENIED},
        {"open to read and write", OPEN_EXISTING, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE,
         ERROR_ACCESS_DENIED},
        {"open to read", OPEN_EXISTING, READ_DENY_NONE, NO_ERROR},
    };
    if (geteuid() == 0) {
        WriteWholeFile(PathOf("theirs.dat"), "their data");
        ASSERT_EQ(chown(PathOf("theirs.dat").c_str(), UNPRIVILEGED_ID, OTHER_GROUP), 0);
        ASSERT_EQ(chmod(PathOf("theirs.dat").c_str(), 0666), 0);
        for (const Case& c : writes) {
            HFILE handle = 0;
            EXPECT_EQ(OpenForTest(PathOf("theirs.dat"), c.flags, c.mode, &handle, 10), c.rc)
                << c.what;
            if (c.rc == NO_ERROR) {
                EXPECT_EQ(DosClose(handle), NO_ERROR);
            }
            EXPECT_EQ(ReadWholeFile(PathOf("theirs.dat")), "their data") << c.what;
        }
    }
    WriteWholeFile(PathOf("first.dat"), "one file, two names");
    ASSERT_EQ(link(PathOf("first.dat").c_str(), PathOf("second.dat").c_str()), 0);
    for (const std::string& name : {std::string("first.dat"), std::string("second.dat")}) {
        HFILE handle = 0;
        EXPECT_EQ(OpenForTest(PathOf(name), REPLACE_OR_CREATE, WRITE_DENY_WRITE, &handle, 10),
                  ERROR_ACCESS_DENIED)
            << name;
        EXPECT_EQ(OpenForTest(PathOf(name), OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
                              WRITE_DENY_WRITE, &handle),
                  ERROR_ACCESS_DENIED)
            << name;
    }
    EXPECT_EQ(ReadWholeFile(PathOf("first.dat")), "one file, two names");
    EXPECT_EQ(ReadWholeFile(PathOf("second.dat")), "one file, two names");
}

// OpenExistingFile opens as DosOpen opens an existing file and gives what the open found: the
// protection and size that a query of the handle gives, and DosOpen's codes where it fails.
TEST_F(PlatformFileProtectionTest, AnOpenOfAnExistingFileGivesItsProtectionAndSize)
{
    constexpr ULONG READ_DENY_WRITE = OPEN_ACCESS_READONLY | OPEN_SHARE_DENYWRITE;
    struct Case {
        const char* what;
        mode_t mode;
        size_t size;
    };
    const Case cases[] = {
        {"empty, the owner's alone", 0600, 0},
        {"the group may read", 0640, 26},
        {"everyone may read", 0644, 70000},
    };
    for (const Case& c : cases) {
        const std::string path = PathOf("input.dat");
        WriteWholeFile(path, std::string(c.size, 'x'));
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        HFILE handle = 0;
        FileProtection opened = {};
        uint64_t size = 1;
        ASSERT_EQ(OpenExistingFile(path.c_str(), READ_DENY_WRITE, &handle, &opened, &size),
                  NO_ERROR)
            << c.what;
        FileProtection queried = {};
        uint64_t querySize = 0;
        ASSERT_EQ(QueryFileProtectionAndSize(handle, &queried, &querySize), NO_ERROR);
        EXPECT_EQ(opened.permissions, c.mode & 0644) << c.what;
        EXPECT_EQ(opened.permissions, queried.permissions) << c.what;
        EXPECT_EQ(opened.group, queried.group) << c.what;
        EXPECT_EQ(size, c.size) << c.what;
        // The share mode holds: no writer while it is open.
        HFILE writer = 0;
        EXPECT_EQ(OpenForTest(path, OPEN_EXISTING, OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYNONE,
                              &writer),
                  ERROR_SHARING_VIOLATION)
            << c.what;
        EXPECT_EQ(DosClose(handle), NO_ERROR);
    }

    // Found in another case, as DosOpen finds it.
    WriteWholeFile(PathOf("Mixed.Case"), "12345");
    HFILE handle = 0;
    FileProtection opened = {};
    uint64_t size = 0;
    ASSERT_EQ(OpenExistingFile(PathOf("MIXED.CASE").c_str(), READ_DENY_WRITE, &handle, &opened,
                               &size),
              NO_ERROR);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(DosClose(handle), NO_ERROR);

    // What DosOpen refuses, with its codes, nothing filled in and nothing left open.
    ASSERT_EQ(mkdir(PathOf("directory").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0644), 0);
    HFILE writer = 0;
    ASSERT_EQ(OpenForTest(PathOf("input.dat"), OPEN_EXISTING, WRITE_DENY_WRITE, &writer),
              NO_ERROR);
    struct Refusal {
        std::string name;
        ULONG mode;
        APIRET code;
    };
    const Refusal refusals[] = {
        {PathOf("missing.dat"), READ_DENY_WRITE, ERROR_FILE_NOT_FOUND},
        {PathOf("missing/input.dat"), READ_DENY_WRITE, ERROR_PATH_NOT_FOUND},
        {PathOf("directory"), READ_DENY_WRITE, ERROR_ACCESS_DENIED},
        {PathOf("fifo"), READ_DENY_WRITE, ERROR_ACCESS_DENIED},
        {PathOf("input.dat"), READ_DENY_WRITE, ERROR_SHARING_VIOLATION},
        {PathOf("input.dat"), OPEN_ACCESS_READONLY, ERROR_INVALID_ACCESS}, // no share mode
    };
    for (const Refusal& r : refusals) {
        handle = 0xFFFF;
        size = 7;
        EXPECT_EQ(OpenExistingFile(r.name.c_str(), r.mode, &handle, &opened, &size), r.code)
            << r.name;
        EXPECT_EQ(handle, 0xFFFFu) << r.name;
        EXPECT_EQ(size, 7u) << r.name;
    }
    EXPECT_EQ(DosClose(writer), NO_ERROR);
    EXPECT_EQ(OpenExistingFile(nullptr, READ_DENY_WRITE, &handle, &opened, &size),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(OpenExistingFile(PathOf("input.dat").c_str(), READ_DENY_WRITE, nullptr, &opened,
                               &size),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(OpenExistingFile(PathOf("input.dat").c_str(), READ_DENY_WRITE, &handle, nullptr,
                               &size),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(OpenExistingFile(PathOf("input.dat").c_str(), READ_DENY_WRITE, &handle, &opened,
                               nullptr),
              ERROR_INVALID_PARAMETER);
}

} // namespace
