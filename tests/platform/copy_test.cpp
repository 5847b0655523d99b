// DosCopy: new, replaced and refused targets, links under the target's name, a copy onto
// itself, and a full disk.
#include "tests/platform/platformsupport.h"
#include "tests/support/files.h"

#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Larger than one copy chunk and not a multiple of it.
std::string LargeContents()
{
    std::string contents;
    // Whole numbers are appended until the length is reached, so the result can run a little past
    // it: 0 to 9999 give 48,890 bytes, then 25,988 entries of six bytes bring it to 204,818, one
    // more than asked for.
    for (int i = 0; contents.size() < 200 * 1024 + 17; i++) {
        contents += std::to_string(i) + ",";
    }
    return contents;
}

struct CopyCase {
    const char* name;
    bool targetExists;
    ULONG option;
    APIRET expectedRc;
    // A row with false here needs targetExists true, because the test then compares the target
    // with the old contents, which are written only for an existing target.
    bool targetGetsSource; // afterwards the target holds the source's bytes
};

// Tables print by case name in test listings.
void PrintTo(const CopyCase& tableCase, std::ostream* out)
{
    *out << tableCase.name;
}

// Both options run with and without a target; DCPY_EXISTING changes the outcome only when the
// target exists.
const std::vector<CopyCase> COPY_CASES = {
    {"NewTarget", false, 0, NO_ERROR, true},
    {"NewTargetWithReplace", false, DCPY_EXISTING, NO_ERROR, true},
    {"ExistingTargetReplaced", true, DCPY_EXISTING, NO_ERROR, true},
    {"ExistingTargetRefused", true, 0, ERROR_ACCESS_DENIED, false},
};

class PlatformCopyTable : public TempDirTest, public testing::WithParamInterface<CopyCase> {};

TEST_P(PlatformCopyTable, CopiesOrRefuses)
{
    const CopyCase& copyCase = GetParam();
    std::string source = LargeContents();
    // The old target is larger, so that a replaced one is seen to end at the source's size.
    std::string oldTarget(source.size() * 2, 'o');
    WriteWholeFile(PathOf("source.dat"), source);
    if (copyCase.targetExists) {
        WriteWholeFile(PathOf("target.dat"), oldTarget);
    }
    EXPECT_EQ(DosCopy(PathOf("source.dat").c_str(), PathOf("target.dat").c_str(),
                      copyCase.option),
              copyCase.expectedRc);
    std::string after = ReadWholeFile(PathOf("target.dat"));
    if (copyCase.targetGetsSource) {
        // The size has its own check so that a leftover tail shows up as plain numbers, 409,636
        // against 204,818, while the comparison below keeps the contents out of the failure
        // message.
        EXPECT_EQ(after.size(), source.size());
        EXPECT_TRUE(after == source) << "the target differs from the source";
    } else {
        EXPECT_TRUE(after == oldTarget) << "the refused copy changed the target";
    }
    EXPECT_EQ(ReadWholeFile(PathOf("source.dat")), source);
}

INSTANTIATE_TEST_SUITE_P(Targets, PlatformCopyTable, testing::ValuesIn(COPY_CASES),
                         [](const testing::TestParamInfo<CopyCase>& paramInfo) {
                             // The row's name becomes part of the test's name, so it must be
                             // unique in the table and hold only letters and digits.
                             return std::string(paramInfo.param.name);
                         });

using PlatformCopyTest = TempDirTest;

TEST_F(PlatformCopyTest, NeverWritesThroughALinkUnderTheTargetName)
{
    WriteWholeFile(PathOf("source.dat"), "new bytes");
    WriteWholeFile(PathOf("victim.dat"), "original");
    ASSERT_EQ(symlink(PathOf("victim.dat").c_str(), PathOf("target.dat").c_str()), 0);
    // This link points at nothing, so a copy that followed it would create absent.dat.
    ASSERT_EQ(symlink(PathOf("absent.dat").c_str(), PathOf("dangling.dat").c_str()), 0);
    // Permission to replace an existing target must not extend to links, so both options have to
    // fail; which error they give is left open.
    for (ULONG option : {0u, DCPY_EXISTING}) {
        EXPECT_NE(DosCopy(PathOf("source.dat").c_str(), PathOf("target.dat").c_str(), option),
                  NO_ERROR);
        EXPECT_EQ(ReadWholeFile(PathOf("victim.dat")), "original") << "option " << option;
        EXPECT_NE(DosCopy(PathOf("source.dat").c_str(), PathOf("dangling.dat").c_str(), option),
                  NO_ERROR);
        EXPECT_EQ(FileSize(PathOf("absent.dat")), -1) << "option " << option;
    }
}

TEST_F(PlatformCopyTest, OntoItselfIsRefusedAndLeavesTheFile)
{
    WriteWholeFile(PathOf("file.dat"), "contents");
    // A hard link is the same file under an unrelated name, so comparing paths alone would not
    // notice it.
    ASSERT_EQ(link(PathOf("file.dat").c_str(), PathOf("hardlink.dat").c_str()), 0);
    EXPECT_EQ(DosCopy(PathOf("file.dat").c_str(), PathOf("FILE.DAT").c_str(), DCPY_EXISTING),
              ERROR_SHARING_VIOLATION);
    EXPECT_EQ(DosCopy(PathOf("file.dat").c_str(), PathOf("hardlink.dat").c_str(), DCPY_EXISTING),
              ERROR_SHARING_VIOLATION);
    // A copy that emptied its target before noticing the clash would have lost the only contents.
    EXPECT_EQ(ReadWholeFile(PathOf("file.dat")), "contents");
}

TEST_F(PlatformCopyTest, NamesAreResolvedAndMissingOnesReported)
{
    ASSERT_EQ(mkdir(PathOf("traces").c_str(), 0755), 0);
    WriteWholeFile(PathOf("traces/tracebuf.000"), "spooled");
    // Backslashes and upper case must lead to the lower-case traces/tracebuf.000 made above.
    EXPECT_EQ(DosCopy((dir + "\\TRACES\\TRACEBUF.000").c_str(), PathOf("saved.000").c_str(), 0),
              NO_ERROR);
    EXPECT_EQ(ReadWholeFile(PathOf("saved.000")), "spooled");

    EXPECT_EQ(DosCopy(PathOf("absent.000").c_str(), PathOf("copy.000").c_str(), 0),
              ERROR_FILE_NOT_FOUND);
    // A missing directory is told apart from a missing file in an existing directory, on the
    // source side here and on the target side below.
    EXPECT_EQ(DosCopy(PathOf("nodir/absent.000").c_str(), PathOf("copy.000").c_str(), 0),
              ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(DosCopy(PathOf("saved.000").c_str(), PathOf("nodir/copy.000").c_str(), 0),
              ERROR_PATH_NOT_FOUND);
    // The source exists and the target name is free, so only the option value can cause this
    // refusal.
    EXPECT_EQ(DosCopy(PathOf("saved.000").c_str(), PathOf("copy.000").c_str(), 0x0002),
              ERROR_INVALID_PARAMETER);
    // Three of the failed calls named copy.000 as their target, and none may leave even an empty
    // file there.
    EXPECT_EQ(FileSize(PathOf("copy.000")), -1);
}

TEST_F(PlatformCopyTest, FullFileSystemIsDiskFull)
{
    std::string mountPoint = PathOf("small");
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    // The source lies outside the small mount and is sixteen times its size, 1 MB against 64 KB,
    // so the space must run out during the copy.
    WriteWholeFile(PathOf("source.dat"), std::string(1024 * 1024, 's'));
    int status = RunOnSmallTmpfs(mountPoint, 64 * 1024, [&]() {
        return static_cast<int>(
            DosCopy(PathOf("source.dat").c_str(), (mountPoint + "/target.dat").c_str(), 0));
    });
    // This is checked first, so that a machine that cannot mount skips the test instead of failing
    // the comparison below.
    if (status == TMPFS_UNAVAILABLE) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    EXPECT_EQ(status, static_cast<int>(ERROR_DISK_FULL));
}

} // namespace
