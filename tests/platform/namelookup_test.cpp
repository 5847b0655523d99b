// Names found without regard to case, many in one directory: the directory is looked up once,
// not once per name, and what was found is never used once it no longer holds.
#include "platform/platformtest.h"
#include "tests/platform/platformsupport.h"
#include "tests/support/files.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr ULONG OPEN_EXISTING = OPEN_ACTION_OPEN_IF_EXISTS;
constexpr ULONG OPEN_OR_CREATE = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
constexpr ULONG READ_DENY_WRITE = OPEN_ACCESS_READONLY | OPEN_SHARE_DENYWRITE;
constexpr ULONG WRITE_DENY_WRITE = OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYWRITE;

class PlatformNameLookupTest : public TempDirTest {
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
};

std::string UpperCased(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(toupper(c)); });
    return text;
}

std::string FileName(int n)
{
    char name[16];
    snprintf(name, sizeof name, "TRACEBUF.%03d", n);
    return name;
}

// What the file of that OS/2 name holds, or a line saying why it could not be read.
std::string ContentsOf(const std::string& os2Name)
{
    HFILE handle = 0;
    APIRET rc = OpenForTest(os2Name, OPEN_EXISTING, READ_DENY_WRITE, &handle);
    if (rc != NO_ERROR) {
        return "open failed, rc=" + std::to_string(rc);
    }
    char buffer[64] = {};
    ULONG got = 0;
    rc = DosRead(handle, buffer, sizeof buffer, &got);
    DosClose(handle);
    if (rc != NO_ERROR) {
        return "read failed, rc=" + std::to_string(rc);
    }
    return std::string(buffer, got);
}

// Upper-cased, as /D delivers it: every directory of the path is written in another case than
// it has, and the first name lists them; the other names of the directory list nothing.
TEST_F(PlatformNameLookupTest, NamesInARespelledDirectoryLookItUpOnce)
{
    ASSERT_EQ(mkdir(PathOf("spool").c_str(), 0755), 0);
    for (int n = 0; n < 40; n++) {
        WriteWholeFile(PathOf("spool/" + FileName(n)), "file " + std::to_string(n));
    }
    const std::string written = UpperCased(dir) + "\\SPOOL\\";
    EXPECT_EQ(ContentsOf(written + FileName(0)), "file 0");
    ULONG firstListings = NameListingCount();
    EXPECT_GE(firstListings, 1u);
    for (int n = 1; n < 40; n++) {
        EXPECT_EQ(ContentsOf(written + FileName(n)), "file " + std::to_string(n));
    }
    EXPECT_EQ(NameListingCount(), firstListings);

    // A name in another case than its file is still found there, with one listing of it; a
    // new one is created there, under its name as written.
    WriteWholeFile(PathOf("spool/lower.dat"), "lower");
    EXPECT_EQ(ContentsOf(written + "LOWER.DAT"), "lower");
    EXPECT_EQ(NameListingCount(), firstListings + 1);
    HFILE handle = 0;
    ASSERT_EQ(OpenForTest(written + "NEW.DAT", OPEN_OR_CREATE, WRITE_DENY_WRITE, &handle, 4),
              NO_ERROR);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
    EXPECT_EQ(FileSize(PathOf("spool/NEW.DAT")), 4);
}

// The directory found goes away and another spelling of it comes, or the spelling as written
// comes: the next name reaches the directory there is now, as a first lookup would.
TEST_F(PlatformNameLookupTest, ADirectoryFoundIsLeftOnceItChanges)
{
    ASSERT_EQ(mkdir(PathOf("spool").c_str(), 0755), 0);
    WriteWholeFile(PathOf("spool/" + FileName(0)), "first");
    const std::string written = UpperCased(dir) + "\\SPOOL\\" + FileName(0);
    EXPECT_EQ(ContentsOf(written), "first");

    ASSERT_EQ(rename(PathOf("spool").c_str(), PathOf("gone").c_str()), 0);
    ASSERT_EQ(mkdir(PathOf("Spool").c_str(), 0755), 0);
    WriteWholeFile(PathOf("Spool/" + FileName(0)), "second");
    EXPECT_EQ(ContentsOf(written), "second");

    ASSERT_EQ(rename(PathOf("Spool").c_str(), PathOf("gone2").c_str()), 0);
    EXPECT_EQ(ContentsOf(written), "open failed, rc=" + std::to_string(ERROR_PATH_NOT_FOUND));
    ASSERT_EQ(mkdir(PathOf("sPOOL").c_str(), 0755), 0);
    WriteWholeFile(PathOf("sPOOL/" + FileName(0)), "third");
    EXPECT_EQ(ContentsOf(written), "third");
}

// The same relative words name another directory once the current one changes.
TEST_F(PlatformNameLookupTest, RelativeNamesFollowTheCurrentDirectory)
{
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    for (const char* spelling : {"one", "One"}) {
        std::string base = PathOf(std::string("base-") + spelling);
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((base + "/" + spelling).c_str(), 0755), 0);
        WriteWholeFile(base + "/" + spelling + "/" + FileName(0), spelling);
    }
    for (const char* spelling : {"one", "One", "one"}) {
        ASSERT_EQ(chdir(PathOf(std::string("base-") + spelling).c_str()), 0);
        EXPECT_EQ(ContentsOf("ONE\\" + FileName(0)), spelling);
    }
    ASSERT_EQ(chdir(here), 0);
}

} // namespace
