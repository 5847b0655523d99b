// Share modes between opens of one file, in one process and across processes.
#include "tests/platform/platformsupport.h"
#include "tests/support/files.h"

#include <csignal>
#include <tuple>
#include <vector>

namespace {

// Opens one file twice and checks whether the second open is granted or refused. The table test
// runs each pair of open modes with the first open held either by this process or by a child from
// StartHeldOpen. The single tests then follow the hold over time: after a close, a refusal, a
// killed holder, several writers at once and a refused replace. Every test writes the file first,
// because OPEN_EXISTING fails on a missing file. The first open must be known to have succeeded
// before the second one's result means anything.
constexpr ULONG OPEN_EXISTING = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;

// An open mode is one access value or-ed with one deny value, so RO | DENY_WRITE reads and lets
// nobody else write.
constexpr ULONG RO = OPEN_ACCESS_READONLY;
constexpr ULONG WO = OPEN_ACCESS_WRITEONLY;
constexpr ULONG RW = OPEN_ACCESS_READWRITE;
constexpr ULONG DENY_NONE = OPEN_SHARE_DENYNONE;
constexpr ULONG DENY_WRITE = OPEN_SHARE_DENYWRITE;
constexpr ULONG DENY_READ = OPEN_SHARE_DENYREAD;
constexpr ULONG DENY_ALL = OPEN_SHARE_DENYREADWRITE;

// Both opens matter, because each side's deny bits are held against the other's access. RO |
// DENY_WRITE refuses a later WO | DENY_NONE although the newcomer denies nothing, and the same
// pair in the other order is refused as well.
struct ShareCase {
    const char* name;
    ULONG heldMode;   // the open that holds the file
    ULONG secondMode; // the open made while it does
    APIRET expected;  // what the second open returns
};

// Tables print by case name in test listings.
void PrintTo(const ShareCase& tableCase, std::ostream* out)
{
    *out << tableCase.name;
}

// A row expects a violation when either open denies an access the other one asks for. WO |
// DENY_READ beside WO | DENY_NONE passes, since neither reads, while WO | DENY_WRITE beside itself
// fails, since each writes and denies writing.
const std::vector<ShareCase> SHARE_CASES = {
    {"DenyWriteWhileWriterHolds", RW | DENY_NONE, RO | DENY_WRITE, ERROR_SHARING_VIOLATION},
    {"WriterWhileDenyWriteHolds", RO | DENY_WRITE, WO | DENY_NONE, ERROR_SHARING_VIOLATION},
    {"ReaderDenyingWriteWhileWriteOnlyHolds", WO | DENY_WRITE, RO | DENY_WRITE,
     ERROR_SHARING_VIOLATION},
    {"SecondWriterDenyingWrite", WO | DENY_WRITE, WO | DENY_WRITE, ERROR_SHARING_VIOLATION},
    {"ReadersDenyingWriteTogether", RO | DENY_WRITE, RO | DENY_WRITE, NO_ERROR},
    {"ReaderBesideDenyWrite", RO | DENY_WRITE, RO | DENY_NONE, NO_ERROR},
    {"ReadersDenyingNone", RO | DENY_NONE, RO | DENY_NONE, NO_ERROR},
    {"ReadWritersDenyingNone", RW | DENY_NONE, RW | DENY_NONE, NO_ERROR},
    {"WriteOnlyDenyingNone", WO | DENY_NONE, WO | DENY_NONE, NO_ERROR},
    {"DenyReadWhileReaderHolds", RO | DENY_NONE, WO | DENY_READ, ERROR_SHARING_VIOLATION},
    {"ReaderWhileDenyReadHolds", WO | DENY_READ, RO | DENY_NONE, ERROR_SHARING_VIOLATION},
    {"WriterBesideDenyRead", WO | DENY_READ, WO | DENY_NONE, NO_ERROR},
    {"ReaderWhileDenyAllHolds", RO | DENY_ALL, RO | DENY_NONE, ERROR_SHARING_VIOLATION},
    {"WriterWhileDenyAllHolds", RO | DENY_ALL, WO | DENY_NONE, ERROR_SHARING_VIOLATION},
    {"DenyAllWhileReaderHolds", RO | DENY_NONE, WO | DENY_ALL, ERROR_SHARING_VIOLATION},
};

// The bool chooses who holds the first open: true for a child process, false for this one.
class PlatformShareModeTable : public TempDirTest,
                       public testing::WithParamInterface<std::tuple<ShareCase, bool>> {};

TEST_P(PlatformShareModeTable, SecondOpenMeetsTheHeldOne)
{
    const ShareCase& shareCase = std::get<0>(GetParam());
    bool otherProcess = std::get<1>(GetParam());
    std::string path = PathOf("shared.dat");
    WriteWholeFile(path, "contents");

    HeldChild holder;
    HFILE held = 0;
    if (otherProcess) {
        // The child's open result arrives in holder.report and is checked apart from the start
        // itself, so a child that ran but was refused the file also stops the test.
        ASSERT_TRUE(StartHeldOpen(holder, path, OPEN_EXISTING, shareCase.heldMode));
        ASSERT_EQ(holder.report, NO_ERROR);
    } else {
        ASSERT_EQ(OpenForTest(path, OPEN_EXISTING, shareCase.heldMode, &held), NO_ERROR);
    }
    HFILE second = 0;
    APIRET rc = OpenForTest(path, OPEN_EXISTING, shareCase.secondMode, &second);
    EXPECT_EQ(rc, shareCase.expected);
    // Only a granted open has a handle to close; in the refused rows there is nothing to give
    // back.
    if (rc == NO_ERROR) {
        EXPECT_EQ(DosClose(second), NO_ERROR);
    }
    // With a child as holder, held is still 0 and was never opened here, so closing it would hit a
    // handle this test does not own.
    if (!otherProcess) {
        EXPECT_EQ(DosClose(held), NO_ERROR);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Opens, PlatformShareModeTable, testing::Combine(testing::ValuesIn(SHARE_CASES), testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<ShareCase, bool>>& paramInfo) {
        // Each row is instantiated twice and test names must be unique, hence the suffix, as in
        // ReadersDenyingNone_SameProcess.
        return std::string(std::get<0>(paramInfo.param).name) +
               (std::get<1>(paramInfo.param) ? "_OtherProcess" : "_SameProcess");
    });

using PlatformShareModeTest = TempDirTest;

// A closed open, and an open that was refused, leave nothing behind that refuses later opens.
TEST_F(PlatformShareModeTest, MarkersVanishAfterDosCloseAndRefusal)
{
    std::string path = PathOf("shared.dat");
    WriteWholeFile(path, "contents");
    HFILE writer = 0;
    ASSERT_EQ(OpenForTest(path, OPEN_EXISTING, RW | DENY_NONE, &writer), NO_ERROR);
    HFILE reader = 0;
    // The refusal is needed twice over: it shows that the writer's hold counts, and it is the
    // refused open whose leftovers the next step looks for.
    ASSERT_EQ(OpenForTest(path, OPEN_EXISTING, RO | DENY_WRITE, &reader), ERROR_SHARING_VIOLATION);
    ASSERT_EQ(DosClose(writer), NO_ERROR);

    // The writer has to come before the deny-write retry. Only a writer would be stopped by a
    // deny-write marker left from the refused open.
    ASSERT_EQ(OpenForTest(path, OPEN_EXISTING, WO | DENY_NONE, &writer), NO_ERROR)
        << "the refused deny-write open left its marker";
    ASSERT_EQ(DosClose(writer), NO_ERROR);
    ASSERT_EQ(OpenForTest(path, OPEN_EXISTING, RO | DENY_WRITE, &reader), NO_ERROR)
        << "the closed writer left its marker";
    EXPECT_EQ(DosClose(reader), NO_ERROR);
}

TEST_F(PlatformShareModeTest, MarkersVanishWhenTheHolderIsKilled)
{
    std::string path = PathOf("shared.dat");
    WriteWholeFile(path, "contents");
    HeldChild holder;
    ASSERT_TRUE(StartHeldOpen(holder, path, OPEN_EXISTING, RO | DENY_WRITE));
    ASSERT_EQ(holder.report, NO_ERROR);
    HFILE writer = 0;
    // This refusal proves that the child's hold is in force; without it the success after the kill
    // would show nothing.
    ASSERT_EQ(OpenForTest(path, OPEN_EXISTING, WO | DENY_NONE, &writer), ERROR_SHARING_VIOLATION);

    // 128 plus the signal number is the shell's way to report death by signal. SIGKILL cannot be
    // caught, so the child closes nothing itself and its hold must end with the process.
    ASSERT_EQ(KillHeldChild(holder), 128 + SIGKILL);
    ASSERT_EQ(OpenForTest(path, OPEN_EXISTING, WO | DENY_NONE, &writer), NO_ERROR);
    EXPECT_EQ(DosClose(writer), NO_ERROR);
}

// Write-only opens hold markers of their own kind; many of them at once must all be seen.
TEST_F(PlatformShareModeTest, ManyWritersAreAllSeen)
{
    std::string path = PathOf("shared.dat");
    WriteWholeFile(path, "contents");
    std::vector<HFILE> writers(5);
    for (HFILE& writer : writers) {
        ASSERT_EQ(OpenForTest(path, OPEN_EXISTING, WO | DENY_NONE, &writer), NO_ERROR);
    }
    HFILE reader = 0;
    // The check runs before each close, with 5, 4, 3, 2 and then 1 writer left, so even the last
    // one must still refuse the reader.
    for (size_t closed = 0; closed < writers.size(); closed++) {
        EXPECT_EQ(OpenForTest(path, OPEN_EXISTING, RO | DENY_WRITE, &reader),
                  ERROR_SHARING_VIOLATION)
            << closed << " of the writers closed";
        ASSERT_EQ(DosClose(writers[closed]), NO_ERROR);
    }
    ASSERT_EQ(OpenForTest(path, OPEN_EXISTING, RO | DENY_WRITE, &reader), NO_ERROR);
    EXPECT_EQ(DosClose(reader), NO_ERROR);
}

// The share check comes before the truncation: a refused replace leaves the file untouched.
TEST_F(PlatformShareModeTest, RefusedReplaceLeavesTheFileAsItWas)
{
    std::string path = PathOf("shared.dat");
    WriteWholeFile(path, "keep these bytes");
    HeldChild holder;
    ASSERT_TRUE(StartHeldOpen(holder, path, OPEN_EXISTING, RO | DENY_WRITE));
    ASSERT_EQ(holder.report, NO_ERROR);
    HFILE writer = 0;
    EXPECT_EQ(OpenForTest(path, OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
                          WO | DENY_NONE, &writer, 4096),
              ERROR_SHARING_VIOLATION);
    // Comparing the contents, not just the size, also catches a file that was emptied and then
    // extended again.
    EXPECT_EQ(ReadWholeFile(path), "keep these bytes");
}

} // namespace
