// DosOpen: open actions and initial sizes, OS/2 names, links, things that are not files,
// write-through, inheritance, and argument and permission errors.
#include "tests/platform/platformsupport.h"
#include "tests/support/files.h"
#include "tests/support/runprogram.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Tests DosOpen by its return code and by what it leaves on disk. The tests prepare files,
// directories, links or FIFOs under paths from PathOf, then open them through OpenForTest, or
// through DosOpen itself where the raw arguments matter. Two tables run as parameterized tests, so
// their cases are reported one by one, while the other groups of cases are loops inside a single
// test. Opens that might block, or that need a process without privilege, run in a child whose
// exit status carries the return code back. Handles from successful opens are closed within the
// test.
constexpr ULONG OPEN_EXISTING = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
constexpr ULONG OPEN_OR_CREATE = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
constexpr ULONG REPLACE_OR_CREATE = OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
constexpr ULONG CREATE_ONLY = OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
// The access is paired with a share mode because a mode without one is refused with
// ERROR_INVALID_ACCESS, as the NoShareMode case below expects.
constexpr ULONG WRITE_DENY_WRITE = OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYWRITE;
constexpr ULONG READ_DENY_NONE = OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE;

// Shorter than the 100 bytes several cases pass as initial size, so an open that wrongly resized
// an existing file would change what is read back.
const std::string TEN_BYTES = "0123456789";
// Larger than any initial size below, so that a replace is seen to truncate.
const std::string LARGE_FILE(5000, 'x');

// One row of the open table. Some fields count only in combination: before is ignored unless
// existsBefore is set, and expectedAfter is ignored unless existsAfter is set.
struct OpenCase {
    const char* name;
    bool existsBefore;    // file.dat exists before the open
    std::string before;   // its contents then
    const char* fileName; // the name opened, in the test's directory
    ULONG flags;
    ULONG mode;
    // Passed to the open in every row, also where an existing file is merely opened and the size
    // must have no effect.
    ULONG cbFile;
    APIRET expectedRc;
    ULONG expectedAction;      // checked when the open succeeds
    std::string expectedAfter; // contents of file.dat afterwards
    bool existsAfter;          // whether file.dat exists afterwards
};

// Tables print by case name in test listings.
void PrintTo(const OpenCase& tableCase, std::ostream* out)
{
    *out << tableCase.name;
}

// The initial size applies when a file is created or replaced, and not when an existing one is
// opened. With cbFile 100, ReplaceResetsLargerFileToInitialSize turns 5000 'x' bytes into 100 zero
// bytes, while OpenExistingKeepsContents keeps its ten bytes. A missing last component gives
// ERROR_FILE_NOT_FOUND, but a missing directory gives ERROR_PATH_NOT_FOUND even when creation is
// allowed. Refused opens must leave the file as it was, including a replace asked for with read
// access.
const std::vector<OpenCase> OPEN_CASES = {
    {"CreateGetsInitialSize", false, "", "file.dat", OPEN_OR_CREATE, WRITE_DENY_WRITE, 1000,
     NO_ERROR, FILE_CREATED, std::string(1000, '\0'), true},
    {"CreateOnlyWithoutSize", false, "", "file.dat", CREATE_ONLY, WRITE_DENY_WRITE, 0, NO_ERROR,
     FILE_CREATED, "", true},
    {"ReplaceResetsLargerFileToInitialSize", true, LARGE_FILE, "file.dat", REPLACE_OR_CREATE,
     WRITE_DENY_WRITE, 100, NO_ERROR, FILE_TRUNCATED, std::string(100, '\0'), true},
    {"ReplaceWithoutSizeEmpties", true, LARGE_FILE, "file.dat", OPEN_ACTION_REPLACE_IF_EXISTS,
     WRITE_DENY_WRITE, 0, NO_ERROR, FILE_TRUNCATED, "", true},
    {"OpenExistingKeepsContents", true, TEN_BYTES, "file.dat", OPEN_EXISTING, READ_DENY_NONE, 100,
     NO_ERROR, FILE_EXISTED, TEN_BYTES, true},
    {"OpenOrCreateOfExistingKeepsContents", true, TEN_BYTES, "file.dat", OPEN_OR_CREATE,
     WRITE_DENY_WRITE, 100, NO_ERROR, FILE_EXISTED, TEN_BYTES, true},
    {"ExistingWithFailIfExists", true, TEN_BYTES, "file.dat", CREATE_ONLY, WRITE_DENY_WRITE, 100,
     ERROR_OPEN_FAILED, 0, TEN_BYTES, true},
    {"ExistingWithNeitherAction", true, TEN_BYTES, "file.dat", 0, READ_DENY_NONE, 0,
     ERROR_OPEN_FAILED, 0, TEN_BYTES, true},
    {"MissingWithFailIfNew", false, "", "file.dat", OPEN_EXISTING, READ_DENY_NONE, 0,
     ERROR_FILE_NOT_FOUND, 0, "", false},
    {"MissingDirectoryOnOpen", false, "", "nodir/file.dat", OPEN_EXISTING, READ_DENY_NONE, 0,
     ERROR_PATH_NOT_FOUND, 0, "", false},
    {"MissingDirectoryOnCreate", false, "", "nodir/file.dat", REPLACE_OR_CREATE,
     WRITE_DENY_WRITE, 10, ERROR_PATH_NOT_FOUND, 0, "", false},
    {"ReplaceNeedsWriteAccess", true, TEN_BYTES, "file.dat", REPLACE_OR_CREATE, READ_DENY_NONE, 0,
     ERROR_INVALID_ACCESS, 0, TEN_BYTES, true},
};

class PlatformOpenActionTable : public TempDirTest, public testing::WithParamInterface<OpenCase> {};

// Runs one row: creates file.dat if the row wants it, opens the row's name, then compares the
// return code, the action and the state of the disk.
TEST_P(PlatformOpenActionTable, ActsOnTheFileAsTold)
{
    const OpenCase& openCase = GetParam();
    // The disk check looks at this path whatever name is opened, so the nodir rows also show that
    // nothing was created here instead.
    std::string file = PathOf("file.dat");
    if (openCase.existsBefore) {
        WriteWholeFile(file, openCase.before);
    }
    HFILE handle = 0;
    ULONG action = 0;
    APIRET rc = OpenForTest(PathOf(openCase.fileName), openCase.flags, openCase.mode, &handle,
                            openCase.cbFile, &action);
    EXPECT_EQ(rc, openCase.expectedRc);
    // The action and the handle have meaning only after a successful open. The handle is closed
    // before the contents are read back.
    if (rc == NO_ERROR) {
        EXPECT_EQ(action, openCase.expectedAction);
        EXPECT_EQ(DosClose(handle), NO_ERROR);
    }
    if (openCase.existsAfter) {
        EXPECT_EQ(ReadWholeFile(file), openCase.expectedAfter);
    } else {
        // FileSize gives -1 for a file that is not there, which sets it apart from an empty file
        // of size 0.
        EXPECT_EQ(FileSize(file), -1);
    }
}

// GoogleTest builds the test names from the case names, so these must be unique and made of
// letters and digits, without spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Actions, PlatformOpenActionTable, testing::ValuesIn(OPEN_CASES),
                         [](const testing::TestParamInfo<OpenCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

using PlatformFileOpenTest = TempDirTest;

std::string UpperCased(std::string text)
{
    // The lambda takes unsigned char because toupper is undefined for negative values other than
    // EOF, which a plain char could hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(toupper(c)); });
    return text;
}

// Option values arrive upper-cased with '\' separators; they must reach the lower-case files.
TEST_F(PlatformFileOpenTest, UpperCasedNameFindsLowerCaseDirectoryAndFile)
{
    ASSERT_EQ(mkdir(PathOf("traces").c_str(), 0755), 0);
    WriteWholeFile(PathOf("traces/tracebuf.000"), "lower case");
    // The whole path of the test directory is upper-cased, not just the part below it, so its
    // parent directories must be found regardless of case too.
    std::string os2Directory = UpperCased(dir);
    std::replace(os2Directory.begin(), os2Directory.end(), '/', '\\');

    HFILE handle = 0;
    ASSERT_EQ(OpenForTest(os2Directory + "\\TRACES\\TRACEBUF.000", OPEN_EXISTING, READ_DENY_NONE,
                          &handle),
              NO_ERROR);
    char buffer[32] = {};
    ULONG got = 0;
    EXPECT_EQ(DosRead(handle, buffer, sizeof buffer, &got), NO_ERROR);
    // The string is built from the count read, since DosRead is given a plain buffer and the file
    // holds no terminating zero.
    EXPECT_EQ(std::string(buffer, got), "lower case");
    EXPECT_EQ(DosClose(handle), NO_ERROR);

    // A new file is created under its name as written, in the directory that was found.
    ASSERT_EQ(OpenForTest(os2Directory + "\\TRACES\\TRACEBUF.001", OPEN_OR_CREATE,
                          WRITE_DENY_WRITE, &handle, 16),
              NO_ERROR);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
    // The lower-case traces directory was reused, while the new file kept its upper-case name and
    // got the 16 bytes asked for.
    EXPECT_EQ(FileSize(PathOf("traces/TRACEBUF.001")), 16);
}

// Every spelling of `word` in upper and lower case, except the all-upper one.
std::vector<std::string> CaseVariants(const std::string& word)
{
    std::vector<std::string> variants;
    // Bit i of the mask keeps letter i in upper case, and a clear bit lowers it. For "ABC" the
    // masks run from 0 ("abc") to 6 ("aBC"), seven variants in all; mask 7 would be "ABC" itself
    // and is left out. The word must be in upper case and shorter than the bits of an unsigned
    // int.
    for (unsigned mask = 0; mask < (1u << word.size()) - 1; mask++) {
        std::string variant = word;
        for (size_t i = 0; i < word.size(); i++) {
            if ((mask & (1u << i)) == 0) {
                variant[i] = static_cast<char>(tolower(static_cast<unsigned char>(word[i])));
            }
        }
        variants.push_back(variant);
    }
    return variants;
}

// The name as written wins; among entries that differ in case only, the first in byte order,
// wherever the directory lists it (many spellings, so that the listing's order cannot make a
// wrong choice look right).
TEST_F(PlatformFileOpenTest, CaseInsensitiveMatchIsExactFirstThenDeterministic)
{
    // The two words differ in length, so the files left from the first cannot match the second.
    // They give 7 and 15 spellings.
    for (const char* word : {"ABC", "ABCD"}) {
        std::vector<std::string> variants = CaseVariants(word);
        for (const std::string& variant : variants) {
            WriteWholeFile(PathOf(variant), variant);
        }
        // Upper-case letters sort before lower-case ones in ASCII, so the smallest variant of
        // "ABC" is "ABc".
        std::string smallest = *std::min_element(variants.begin(), variants.end());
        // The last variant, "aBC" for "ABC", is not the smallest, so an open that ignored the
        // exact match and took the first in byte order would read the wrong contents.
        std::string exact = variants.back();
        for (const std::string& opened : {std::string(word), exact}) {
            // The all-upper word has no file of its own, so opening it must fall back to the
            // smallest variant. Each file holds its own name, which tells the test which one was
            // opened.
            std::string expected = opened == word ? smallest : exact;
            HFILE handle = 0;
            ASSERT_EQ(OpenForTest(PathOf(opened), OPEN_EXISTING, READ_DENY_NONE, &handle),
                      NO_ERROR)
                << opened;
            char buffer[8] = {};
            ULONG got = 0;
            EXPECT_EQ(DosRead(handle, buffer, sizeof buffer, &got), NO_ERROR);
            EXPECT_EQ(std::string(buffer, got), expected) << opened;
            EXPECT_EQ(DosClose(handle), NO_ERROR);
        }
    }
}

// Two limits are tested: a path longer than PATH_MAX, and a single component one byte over
// NAME_MAX. Creation is allowed in both, so the refusal must come from the length and not from the
// file being missing.
TEST_F(PlatformFileOpenTest, OverlongNamesAreRefused)
{
    HFILE handle = 0;
    EXPECT_EQ(OpenForTest(PathOf(std::string(PATH_MAX + 10, 'A')), OPEN_OR_CREATE,
                          WRITE_DENY_WRITE, &handle),
              ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(OpenForTest(PathOf(std::string(NAME_MAX + 1, 'A')), OPEN_OR_CREATE,
                          WRITE_DENY_WRITE, &handle),
              ERROR_FILENAME_EXCED_RANGE);
}

struct LinkCase {
    const char* name;
    ULONG flags;
    bool dangling; // the link points at a file that does not exist
    APIRET expectedRc;
};

// Tables print by case name in test listings.
void PrintTo(const LinkCase& tableCase, std::ostream* out)
{
    *out << tableCase.name;
}

// A link counts as an existing name even when its target is missing, so CreateOnly fails with
// ERROR_OPEN_FAILED in both forms. The flags that would open or replace what is there get
// ERROR_ACCESS_DENIED instead.
const std::vector<LinkCase> LINK_CASES = {
    {"ReplaceOrCreate", REPLACE_OR_CREATE, false, ERROR_ACCESS_DENIED},
    {"ReplaceOnly", OPEN_ACTION_REPLACE_IF_EXISTS, false, ERROR_ACCESS_DENIED},
    {"OpenOrCreate", OPEN_OR_CREATE, false, ERROR_ACCESS_DENIED},
    {"CreateOnly", CREATE_ONLY, false, ERROR_OPEN_FAILED},
    {"DanglingReplaceOrCreate", REPLACE_OR_CREATE, true, ERROR_ACCESS_DENIED},
    {"DanglingOpenOrCreate", OPEN_OR_CREATE, true, ERROR_ACCESS_DENIED},
    {"DanglingCreateOnly", CREATE_ONLY, true, ERROR_OPEN_FAILED},
};

class PlatformPlantedLinkTable : public TempDirTest, public testing::WithParamInterface<LinkCase> {};

// A create or replace never writes through a symbolic link planted under the file's name.
TEST_P(PlatformPlantedLinkTable, CreateOrReplaceNeverWritesThroughIt)
{
    const LinkCase& linkCase = GetParam();
    std::string target = PathOf("target.txt");
    if (!linkCase.dangling) {
        WriteWholeFile(target, "original");
    }
    // symlink does not require the target to exist, so the same call makes the dangling links.
    ASSERT_EQ(symlink(target.c_str(), PathOf("spool.000").c_str()), 0);

    HFILE handle = 0;
    // The size of 64 would show in the target if the open followed the link and created or
    // replaced it. No case expects success, so there is no handle to close.
    EXPECT_EQ(OpenForTest(PathOf("spool.000"), linkCase.flags, WRITE_DENY_WRITE, &handle, 64),
              linkCase.expectedRc);
    if (linkCase.dangling) {
        EXPECT_EQ(FileSize(target), -1) << "the open created the link's target";
    } else {
        EXPECT_EQ(ReadWholeFile(target), "original");
    }
    // lstat examines the link itself, where stat would follow it and fail on a dangling one. The
    // link must still be there, not replaced by a regular file.
    struct stat info;
    ASSERT_EQ(lstat(PathOf("spool.000").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Links, PlatformPlantedLinkTable, testing::ValuesIn(LINK_CASES),
                         [](const testing::TestParamInfo<LinkCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// Opening an existing file neither creates nor replaces, so a link may lead to it.
TEST_F(PlatformFileOpenTest, OpenExistingFollowsALink)
{
    WriteWholeFile(PathOf("target.txt"), "original");
    // The relative target is resolved against the directory that holds the link, not the current
    // directory of the process.
    ASSERT_EQ(symlink("target.txt", PathOf("link.txt").c_str()), 0);
    HFILE handle = 0;
    ASSERT_EQ(OpenForTest(PathOf("link.txt"), OPEN_EXISTING, READ_DENY_NONE, &handle), NO_ERROR);
    char buffer[16] = {};
    ULONG got = 0;
    EXPECT_EQ(DosRead(handle, buffer, sizeof buffer, &got), NO_ERROR);
    EXPECT_EQ(std::string(buffer, got), "original");
    EXPECT_EQ(DosClose(handle), NO_ERROR);
}

// A directory, FIFO or device under a spool file's name is refused, and a FIFO without a
// peer never makes the open wait.
TEST_F(PlatformFileOpenTest, WhatIsNotAFileIsRefused)
{
    ASSERT_EQ(mkdir(PathOf("directory").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0644), 0);
    struct NonFileCase {
        std::string path;
        ULONG flags;
        ULONG mode;
    };
    const std::vector<NonFileCase> cases = {
        {PathOf("directory"), OPEN_EXISTING, READ_DENY_NONE},
        {PathOf("directory"), REPLACE_OR_CREATE, WRITE_DENY_WRITE},
        {PathOf("fifo"), OPEN_EXISTING, READ_DENY_NONE},
        {PathOf("fifo"), OPEN_EXISTING, WRITE_DENY_WRITE},
        {PathOf("fifo"), REPLACE_OR_CREATE, WRITE_DENY_WRITE},
        {"/dev/null", OPEN_EXISTING, READ_DENY_NONE},
    };
    // Each open runs in a child with an alarm, so that an open that waits fails the test
    // instead of hanging it.
    constexpr unsigned WATCHDOG_SECONDS = 10;
    for (const NonFileCase& nonFile : cases) {
        int status = RunInChild([&]() {
            // SIGALRM ends the child by default, which the message below recognizes as status 128
            // + SIGALRM.
            alarm(WATCHDOG_SECONDS);
            HFILE handle = 0;
            // The return code travels as the child's exit status, which has room for 8 bits;
            // ERROR_ACCESS_DENIED fits.
            return static_cast<int>(OpenForTest(nonFile.path, nonFile.flags, nonFile.mode, &handle));
        });
        EXPECT_EQ(status, static_cast<int>(ERROR_ACCESS_DENIED))
            << nonFile.path << " flags " << nonFile.flags << " mode " << nonFile.mode
            << (status == 128 + SIGALRM ? ": the open waited" : "");
    }
}

TEST_F(PlatformFileOpenTest, WriteThroughOpensWithDsync)
{
    for (bool writeThrough : {false, true}) {
        HFILE handle = 0;
        ULONG mode = WRITE_DENY_WRITE | (writeThrough ? OPEN_FLAGS_WRITE_THROUGH : 0);
        // REPLACE_OR_CREATE lets the second pass reuse the file made by the first.
        ASSERT_EQ(OpenForTest(PathOf("file.dat"), REPLACE_OR_CREATE, mode, &handle), NO_ERROR);
        // The handle is used directly as a Linux file descriptor, so this test depends on the two
        // being the same number.
        int statusFlags = fcntl(static_cast<int>(handle), F_GETFL);
        ASSERT_GE(statusFlags, 0);
        // The full mask is compared, in both passes, so the flag must be absent without
        // write-through as well as present with it.
        EXPECT_EQ((statusFlags & O_DSYNC) == O_DSYNC, writeThrough);
        EXPECT_EQ(statusFlags & O_NONBLOCK, 0) << "the open left O_NONBLOCK set";
        EXPECT_EQ(DosClose(handle), NO_ERROR);
    }
}

TEST_F(PlatformFileOpenTest, HandlesAreNotInherited)
{
    HFILE handle = 0;
    ASSERT_EQ(OpenForTest(PathOf("file.dat"), REPLACE_OR_CREATE, WRITE_DENY_WRITE, &handle),
              NO_ERROR);
    // FD_CLOEXEC is a descriptor flag, read with F_GETFD, unlike the status flags that F_GETFL
    // gives.
    int descriptorFlags = fcntl(static_cast<int>(handle), F_GETFD);
    EXPECT_NE(descriptorFlags & FD_CLOEXEC, 0);
    // The shell exits with 0 if it has no descriptor of that number. The handle must stay open
    // here until the program has run, or the probe would prove nothing.
    std::string probe = "test ! -e /proc/self/fd/" + std::to_string(handle);
    EXPECT_EQ(RunProgram("/bin/sh", {"-c", probe}).exitStatus, 0)
        << "a child program received the handle";
    EXPECT_EQ(DosClose(handle), NO_ERROR);
}

TEST_F(PlatformFileOpenTest, BadArgumentsAreRefused)
{
    char extendedAttributes[16] = {};
    // The call is to be refused because the pointer is not null, so the buffer need not hold a
    // valid structure.
    PEAOP2 someAttributes = reinterpret_cast<PEAOP2>(extendedAttributes);
    std::string file = PathOf("file.dat");
    HFILE handle = 0;
    ULONG action = 0;
    struct ArgumentCase {
        const char* name;
        PCSZ fileName;
        PHFILE handle;
        PULONG action;
        ULONG flags;
        ULONG mode;
        PEAOP2 attributes;
        APIRET expected;
    };
    // Each row spoils one argument and keeps the others valid, so the expected code can be traced
    // to that argument.
    const std::vector<ArgumentCase> cases = {
        {"NullName", nullptr, &handle, &action, OPEN_OR_CREATE, WRITE_DENY_WRITE, nullptr,
         ERROR_INVALID_PARAMETER},
        {"NullHandle", file.c_str(), nullptr, &action, OPEN_OR_CREATE, WRITE_DENY_WRITE, nullptr,
         ERROR_INVALID_PARAMETER},
        {"NullAction", file.c_str(), &handle, nullptr, OPEN_OR_CREATE, WRITE_DENY_WRITE, nullptr,
         ERROR_INVALID_PARAMETER},
        {"UnknownExistsAction", file.c_str(), &handle, &action, 0x13, WRITE_DENY_WRITE, nullptr,
         ERROR_INVALID_PARAMETER},
        {"UnknownNewAction", file.c_str(), &handle, &action, 0x21, WRITE_DENY_WRITE, nullptr,
         ERROR_INVALID_PARAMETER},
        {"UnknownAccess", file.c_str(), &handle, &action, OPEN_OR_CREATE,
         0x0003 | OPEN_SHARE_DENYWRITE, nullptr, ERROR_INVALID_ACCESS},
        {"NoShareMode", file.c_str(), &handle, &action, OPEN_OR_CREATE, OPEN_ACCESS_WRITEONLY,
         nullptr, ERROR_INVALID_ACCESS},
        {"UnknownShareMode", file.c_str(), &handle, &action, OPEN_OR_CREATE,
         OPEN_ACCESS_WRITEONLY | 0x0050, nullptr, ERROR_INVALID_ACCESS},
        {"WholeDrive", file.c_str(), &handle, &action, OPEN_OR_CREATE, WRITE_DENY_WRITE | 0x8000,
         nullptr, ERROR_INVALID_PARAMETER},
        {"ExtendedAttributes", file.c_str(), &handle, &action, OPEN_OR_CREATE, WRITE_DENY_WRITE,
         someAttributes, ERROR_NOT_SUPPORTED},
    };
    for (const ArgumentCase& argumentCase : cases) {
        // DosOpen is called directly so that the null pointers and the attributes reach it just as
        // the table holds them.
        EXPECT_EQ(DosOpen(argumentCase.fileName, argumentCase.handle, argumentCase.action, 10,
                          FILE_NORMAL, argumentCase.flags, argumentCase.mode,
                          argumentCase.attributes),
                  argumentCase.expected)
            << argumentCase.name;
        // The rows share one path, so this check also confirms that the next row starts without
        // the file.
        EXPECT_EQ(FileSize(file), -1) << argumentCase.name << " created the file";
    }
}

// Permissions bind only a process without privilege; the tests run as root, so the open is
// made by a child that has dropped it.
TEST_F(PlatformFileOpenTest, PermissionDeniedIsAccessDenied)
{
    // Others may enter the directory but not write to it. The child can therefore reach
    // readonly.dat, and creating new.dat is refused by the directory's mode.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    WriteWholeFile(PathOf("readonly.dat"), "contents");
    ASSERT_EQ(chmod(PathOf("readonly.dat").c_str(), 0444), 0);
    struct PermissionCase {
        std::string path;
        ULONG flags;
    };
    for (const PermissionCase& permissionCase :
         {PermissionCase{PathOf("readonly.dat"), OPEN_EXISTING},
          PermissionCase{PathOf("new.dat"), OPEN_OR_CREATE}}) {
        // Privilege is dropped in the child alone, so the parent keeps its own for the checks that
        // follow and the remaining tests.
        int status = RunInChild([&]() {
            if (!BecomeUnprivileged()) {
                // A value different from ERROR_ACCESS_DENIED, so that failing to drop privilege
                // cannot pass for the expected refusal.
                return 255;
            }
            HFILE handle = 0;
            return static_cast<int>(
                OpenForTest(permissionCase.path, permissionCase.flags, WRITE_DENY_WRITE, &handle));
        });
        EXPECT_EQ(status, static_cast<int>(ERROR_ACCESS_DENIED)) << permissionCase.path;
    }
    // A refused open must also leave no trace: the old contents remain, and the new file does not
    // exist.
    EXPECT_EQ(ReadWholeFile(PathOf("readonly.dat")), "contents");
    EXPECT_EQ(FileSize(PathOf("new.dat")), -1);
}

} // namespace
