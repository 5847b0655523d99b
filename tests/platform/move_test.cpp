// DosDelete and DosMove against real files.
#include "platform/doscalls.h"
#include "tests/platform/platformsupport.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class PlatformMoveTest : public TempDirTest {};

TEST_F(PlatformMoveTest, MoveTakesOverAnExistingNameWhole)
{
    // The old contents are longer on purpose: a move that wrote over them without truncating the
    // file would leave their tail behind.
    WriteWholeFile(PathOf("TRACEBUF.TRC"), "old contents, longer than the new");
    WriteWholeFile(PathOf("new.tmp"), "new");
    // Upper-cased OS/2 names with '\' find the files.
    EXPECT_EQ(DosMove((dir + "\\NEW.TMP").c_str(), (dir + "\\TRACEBUF.TRC").c_str()), NO_ERROR);
    EXPECT_EQ(ReadWholeFile(PathOf("TRACEBUF.TRC")), "new");
    // The source name must be gone too; a copy would pass the check above.
    EXPECT_EQ(FileSize(PathOf("new.tmp")), -1);
}

TEST_F(PlatformMoveTest, MoveReplacesAPlantedLinkInsteadOfWritingThroughIt)
{
    WriteWholeFile(PathOf("victim"), "keep me");
    ASSERT_EQ(symlink(PathOf("victim").c_str(), PathOf("target").c_str()), 0);
    WriteWholeFile(PathOf("source"), "data");
    EXPECT_EQ(DosMove(PathOf("source").c_str(), PathOf("target").c_str()), NO_ERROR);
    EXPECT_EQ(ReadWholeFile(PathOf("victim")), "keep me");
    struct stat info;
    // lstat looks at the name itself. stat would follow a link that was still there and report the
    // regular file it leads to.
    ASSERT_EQ(lstat(PathOf("target").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST_F(PlatformMoveTest, DeleteAndMoveReportMissingNamesAndDirectories)
{
    struct Case {
        const char* what;
        APIRET rc;
        APIRET expected;
    };
    ASSERT_EQ(mkdir(PathOf("sub").c_str(), 0755), 0);
    WriteWholeFile(PathOf("file"), "x");
    // The calls run while the array is filled, from top to bottom, so the order of the rows
    // matters: the failed move has to leave "file" in place for the delete in the last row, which
    // finds it by a name in another case.
    const Case cases[] = {
        {"delete a missing file", DosDelete(PathOf("missing").c_str()), ERROR_FILE_NOT_FOUND},
        {"delete a directory", DosDelete(PathOf("sub").c_str()), ERROR_ACCESS_DENIED},
        {"move a missing file", DosMove(PathOf("missing").c_str(), PathOf("x").c_str()),
         ERROR_FILE_NOT_FOUND},
        {"move into a missing directory", DosMove(PathOf("file").c_str(), PathOf("no/x").c_str()),
         ERROR_PATH_NOT_FOUND},
        {"delete a file", DosDelete(PathOf("FILE").c_str()), NO_ERROR},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rc, c.expected) << c.what;
    }
    EXPECT_EQ(FileSize(PathOf("file")), -1);
}

} // namespace
