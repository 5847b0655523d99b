// The ring of spool files against real files in a temporary directory, and every failure
// line through the test build's fault injection.
#include "kerneltrace/kerneltrace.h"
#include "kerneltrace/scriptedfacility.h"
#include "platform/doscalls.h"
#include "platform/platformtest.h"
#include "spooler/rasdata.h"
#include "spooler/spoolfileset.h"
#include "spooler/termination.h"
#include "tests/support/files.h"
#include "tests/support/heldchild.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const ULONG SIZE = LOCAL_TRACE_BUFFER_SIZE;

// Open-file flags of a handle, as the kernel reports them.
int FileStatusFlags(HFILE handle)
{
    return fcntl(static_cast<int>(handle), F_GETFL);
}

class SpoolFileSetTest : public testing::Test {
protected:
    ScopedTempCwd directory;
    std::vector<UCHAR> buffer = std::vector<UCHAR>(SIZE, 0);
    SpoolFileSet set;
    std::string printed;

    void SetUp() override
    {
        ResetPlatformTest();
        ResetScriptedFacility();
        running.store(1);
    }
    void TearDown() override
    {
        ResetPlatformTest();
        ResetScriptedFacility();
        running.store(1);
    }
    ULONG Open(LONG fileCount, bool preallocate, bool writeThrough)
    {
        InitSpoolFileSet(set, fileCount);
        testing::internal::CaptureStdout();
        ULONG rc = OpenSpoolFiles(set, preallocate, writeThrough, buffer.data());
        printed = testing::internal::GetCapturedStdout();
        return rc;
    }
};

TEST_F(SpoolFileSetTest, OpensEveryFileOfTheRingAtItsInitialSize)
{
    for (LONG fileCount : {1, 10, 999}) {
        ASSERT_EQ(Open(fileCount, false, false), 0u) << printed;
        EXPECT_EQ(printed, "");
        for (LONG n = 0; n < fileCount; n++) {
            ASSERT_EQ(FileSize(SpoolName(n)), static_cast<off_t>(SIZE)) << SpoolName(n);
        }
        EXPECT_EQ(FileSize(SpoolName(fileCount)), -1) << "no file beyond the ring";
        ASSERT_EQ(CloseSpoolFiles(set), 0u);
    }
}

TEST_F(SpoolFileSetTest, ExtendsTheHandleLimitByTheFileCount)
{
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_EQ(ExtendFileHandles(999), 0u);
    struct rlimit after;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    rlim_t wanted = before.rlim_cur + 999;
    EXPECT_EQ(after.rlim_cur, wanted < after.rlim_max ? wanted : after.rlim_max);
    setrlimit(RLIMIT_NOFILE, &before);
}

TEST_F(SpoolFileSetTest, ReplacesFilesLeftByAnEarlierRun)
{
    WriteWholeFile(SpoolName(0), std::string(100000, 'x'));
    WriteWholeFile(SpoolName(1), "short");
    ASSERT_EQ(Open(2, false, false), 0u);
    for (int n = 0; n < 2; n++) {
        std::string contents = ReadWholeFile(SpoolName(n));
        EXPECT_EQ(contents, std::string(SIZE, '\0')) << SpoolName(n);
    }
    ASSERT_EQ(CloseSpoolFiles(set), 0u);
}

TEST_F(SpoolFileSetTest, WriteThroughOnlyWithSlashWAndPreallocationAlwaysWritesThrough)
{
    struct Case {
        bool preallocate;
        bool writeThrough;
        ULONG opensPerFile;
        ULONG writesPerFile;
    };
    const Case cases[] = {{false, false, 1, 0}, {true, false, 2, 1}, {true, true, 2, 1}};
    for (const Case& c : cases) {
        ResetPlatformTest();
        ASSERT_EQ(Open(3, c.preallocate, c.writeThrough), 0u);
        EXPECT_EQ(PlatformCallCount(CALL_DosOpen), 3 * c.opensPerFile);
        EXPECT_EQ(PlatformCallCount(CALL_DosWrite), 3 * c.writesPerFile);
        for (int n = 0; n < 3; n++) {
            EXPECT_EQ((FileStatusFlags(set.handles[n]) & O_DSYNC) != 0, c.writeThrough) << n;
            EXPECT_EQ(FileSize(SpoolName(n)), static_cast<off_t>(SIZE));
        }
        ASSERT_EQ(CloseSpoolFiles(set), 0u);
    }
}

TEST_F(SpoolFileSetTest, AFileHeldWithWritingDeniedStopsTheOpenAtThatFile)
{
    HeldChild holder;
    ASSERT_TRUE(StartHeldChild(holder, [](const HeldChildLink& link) {
        HFILE handle;
        ULONG action;
        APIRET rc = DosOpen("TRACEBUF.003", &handle, &action, 10, FILE_NORMAL,
                            OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS,
                            OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYWRITE, nullptr);
        return HoldOnceReady(link, rc);
    }));
    ASSERT_EQ(holder.report, NO_ERROR);

    EXPECT_EQ(Open(5, false, false), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(printed, "Unable to Open output file TRACEBUF.003. rc=32\n");
    for (int n = 0; n < 3; n++) {
        EXPECT_EQ(FileSize(SpoolName(n)), static_cast<off_t>(SIZE)) << "opened before the failure";
    }
    EXPECT_EQ(FileSize(SpoolName(4)), -1) << "never touched";

    EXPECT_EQ(ReleaseHeldChild(holder), 0);
}

TEST_F(SpoolFileSetTest, EveryFailingCallPrintsItsLineAndReturnsItsCode)
{
    struct Case {
        const char* what;
        PlatformCall call;
        ULONG n;
        bool preallocate;
        const char* printed;
    };
    const Case cases[] = {
        {"working open of file 0", CALL_DosOpen, 1, false,
         "Unable to Open output file TRACEBUF.000. rc=112\n"},
        {"working open of file 2", CALL_DosOpen, 3, false,
         "Unable to Open output file TRACEBUF.002. rc=112\n"},
        {"pre-allocation open of file 1", CALL_DosOpen, 3, true,
         "Unable to Open output file TRACEBUF.001. rc=112\n"},
        {"pre-allocation write", CALL_DosWrite, 2, true, "Unable to write output buffer. rc=112\n"},
        {"pre-allocation close", CALL_DosClose, 1, true, "Unable to close output buffer. rc=112\n"},
    };
    for (const Case& c : cases) {
        // A failed open leaves the files before it open, as in a run: each case gets a
        // directory of its own.
        ScopedTempCwd caseDirectory;
        ResetPlatformTest();
        FailNthCall(c.call, c.n, ERROR_DISK_FULL);
        EXPECT_EQ(Open(3, c.preallocate, false), ERROR_DISK_FULL) << c.what;
        EXPECT_EQ(printed, c.printed) << c.what;
    }

    // Extending the handle limit, writing and closing.
    ResetPlatformTest();
    FailNthCall(CALL_DosSetRelMaxFH, 1, ERROR_TOO_MANY_OPEN_FILES);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ExtendFileHandles(10), ERROR_TOO_MANY_OPEN_FILES);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Unable extend number of file handles. rc=4\n");

    ASSERT_EQ(Open(3, false, false), 0u);
    const struct {
        PlatformCall call;
        const char* printed;
    } writeCases[] = {
        {CALL_DosSetFilePtr, "Unable to reset file pointer. rc=6\n"},
        {CALL_DosWrite, "Unable to write output buffer. rc=6\n"},
    };
    for (const auto& c : writeCases) {
        rasData.lastFileNumber = 0;
        set.currentFile = 2;
        FailNthCall(c.call, 1, ERROR_INVALID_HANDLE);
        testing::internal::CaptureStdout();
        EXPECT_EQ(WriteSpoolFile(set, buffer.data(), SIZE), ERROR_INVALID_HANDLE);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        // A failed write changes neither the current file nor the RAS block.
        EXPECT_EQ(set.currentFile, 2);
        EXPECT_EQ(rasData.lastFileNumber, 0);
    }
    // The test build's failing close leaves its file open, which a real close never does.
    HFILE failedHandle = set.handles[1];
    FailNthCall(CALL_DosClose, 2, ERROR_INVALID_HANDLE);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CloseSpoolFiles(set), ERROR_INVALID_HANDLE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to close output buffer. rc=6\n");
    // The first close failing stops there: the files after it are left to the run's teardown.
    EXPECT_EQ(PlatformCallCount(CALL_DosClose), 2u);
    // The teardown closes the one still open, silently, and never the one whose close failed.
    EXPECT_EQ(set.handles[1], SPOOL_FILE_NOT_OPEN);
    EXPECT_NE(set.handles[2], SPOOL_FILE_NOT_OPEN);
    testing::internal::CaptureStdout();
    ReleaseSpoolFiles(set);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(PlatformCallCount(CALL_DosClose), 3u);
    EXPECT_EQ(set.handles[2], SPOOL_FILE_NOT_OPEN);
    ReleaseSpoolFiles(set);
    EXPECT_EQ(PlatformCallCount(CALL_DosClose), 3u) << "a file is closed once";
    DosClose(failedHandle);
}

TEST_F(SpoolFileSetTest, WritesGoToTheCurrentFileFromOffsetZeroAndTheRingWraps)
{
    ASSERT_EQ(Open(3, false, false), 0u);
    for (int write = 0; write < 4; write++) {
        std::string data = "pass " + std::to_string(write);
        USHORT expectedFile = static_cast<USHORT>(write % 3);
        ASSERT_EQ(set.currentFile, expectedFile);
        ASSERT_EQ(WriteSpoolFile(set, data.data(), static_cast<ULONG>(data.size())), 0u);
        EXPECT_EQ(rasData.lastFileNumber, expectedFile);
        AdvanceSpoolFile(set, true);
        EXPECT_EQ(set.cycleCount, write < 2 ? 1u : 2u);
        EXPECT_EQ(running.load(), 1) << "recycling never stops the run";
    }
    EXPECT_EQ(set.currentFile, 1);
    // A shorter write leaves the older tail behind it; nothing shortens a file.
    ASSERT_EQ(WriteSpoolFile(set, "X", 1), 0u);
    ASSERT_EQ(CloseSpoolFiles(set), 0u);
    std::string first = ReadWholeFile(SpoolName(0));
    EXPECT_EQ(first.substr(0, 6), "pass 3");
    EXPECT_EQ(first.size(), SIZE);
    EXPECT_EQ(ReadWholeFile(SpoolName(1)).substr(0, 6), "Xass 1");
    EXPECT_EQ(ReadWholeFile(SpoolName(2)).substr(0, 6), "pass 2");
}

TEST_F(SpoolFileSetTest, WithoutRecyclingTheWrapClearsRunning)
{
    for (LONG fileCount : {1, 3}) {
        running.store(1);
        InitSpoolFileSet(set, fileCount);
        for (LONG n = 0; n < fileCount; n++) {
            EXPECT_EQ(running.load(), 1) << "before the wrap";
            AdvanceSpoolFile(set, false);
        }
        EXPECT_EQ(running.load(), 0) << fileCount;
        EXPECT_EQ(set.currentFile, 0);
        EXPECT_EQ(set.cycleCount, 2u);
    }
}

constexpr uid_t OTHER_USER = 65534;
constexpr gid_t OTHER_GROUP = 65534;

struct stat StatusOf(const std::string& name)
{
    struct stat info = {};
    EXPECT_EQ(stat(name.c_str(), &info), 0) << name;
    return info;
}

// The spool files let no more users read them than the system trace buffer they copy: 0600
// for a buffer of its owner alone, 0640 for its group where it has one, whatever the files
// had before and whether pre-allocated or not; 0600 when the buffer cannot be looked at. The
// umask (022 here) takes away more, never adds.
TEST_F(SpoolFileSetTest, FilesAreNoMoreOpenThanTheBuffer)
{
    struct Case {
        const char* what;
        FileProtection buffer;
        APIRET16 code;
        mode_t umaskValue;
        mode_t mode;
    };
    const bool root = geteuid() == 0;
    const gid_t group = root ? OTHER_GROUP : getegid();
    const Case cases[] = {
        {"owner alone", {0600, 0}, 0, 022, 0600},
        {"with the group", {0640, group}, 0, 022, 0640},
        {"with the group, umask 027", {0640, group}, 0, 027, 0640},
        {"with the group, umask 077", {0640, group}, 0, 077, 0600},
        {"no buffer defined", {0640, group}, 21, 022, 0600},
    };
    for (const Case& c : cases) {
        for (bool preallocate : {false, true}) {
            ScopedTempCwd caseDirectory;
            SetUp();
            // A file of an earlier run, readable by all, is replaced and closed as the new ones.
            WriteWholeFile(SpoolName(1), "an earlier run's file");
            ASSERT_EQ(chmod(SpoolName(1).c_str(), 0666), 0);
            ScriptTraceBufferProtection(c.buffer, c.code);
            mode_t saved = umask(c.umaskValue);
            ULONG rc = Open(3, preallocate, false);
            umask(saved);
            ASSERT_EQ(rc, 0u) << c.what << printed;
            for (int n = 0; n < 3; n++) {
                struct stat info = StatusOf(SpoolName(n));
                EXPECT_EQ(info.st_mode & 07777, c.mode) << c.what << " " << SpoolName(n);
                if ((c.mode & 0040) != 0) {
                    EXPECT_EQ(info.st_gid, group) << c.what << " " << SpoolName(n);
                }
            }
            ASSERT_EQ(CloseSpoolFiles(set), 0u);
        }
    }
}

// A spool file that another user owns is not re-used, and one with a second name is not
// written through it: the open's line with code 5, the file and its other name untouched, the
// files before it opened and those after it never touched.
TEST_F(SpoolFileSetTest, AFileOfAnotherUserOrWithASecondNameIsNotReused)
{
    struct Case {
        const char* what;
        bool otherUser; // else a hard link
    };
    for (const Case& c : {Case{"another user's", true}, Case{"a second name", false}}) {
        if (c.otherUser && geteuid() != 0) {
            continue; // only root can give a file to another user
        }
        ScopedTempCwd caseDirectory;
        SetUp();
        WriteWholeFile("elsewhere", "someone's data");
        if (c.otherUser) {
            ASSERT_EQ(rename("elsewhere", SpoolName(1).c_str()), 0);
            ASSERT_EQ(chown(SpoolName(1).c_str(), OTHER_USER, OTHER_GROUP), 0);
        } else {
            ASSERT_EQ(link("elsewhere", SpoolName(1).c_str()), 0);
        }
        for (bool preallocate : {false, true}) {
            EXPECT_EQ(Open(3, preallocate, false), ERROR_ACCESS_DENIED) << c.what;
            EXPECT_EQ(printed, "Unable to Open output file TRACEBUF.001. rc=5\n") << c.what;
            EXPECT_EQ(ReadWholeFile(SpoolName(1)), "someone's data") << c.what;
            EXPECT_EQ(FileSize(SpoolName(0)), static_cast<off_t>(SIZE)) << c.what;
            EXPECT_EQ(FileSize(SpoolName(2)), -1) << c.what;
            DosClose(set.handles[0]);
        }
        if (!c.otherUser) {
            EXPECT_EQ(ReadWholeFile("elsewhere"), "someone's data");
        }
    }
}

} // namespace
