// The test build of the layer: the n-th call of a family fails, calls are counted per family,
// sleeps are recorded and the date can be fixed.
#include "platform/bytecopy.h"
#include "platform/fileprotection.h"
#include "platform/platformtest.h"
#include "tests/platform/platformsupport.h"
#include "tests/support/files.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Arms faults, counts, recorded sleeps and a fixed date in the platform layer, then makes real
// calls and checks both the return codes and what happened to the file, thread or semaphore. These
// settings are shared by the whole process and outlive a single call, so the fixture resets them
// before and after each test. FailNthCall counts from the moment it is called, which makes the
// place of arming part of each test. CallOnce gives one sample call per family, and a loop over
// the families uses it to show that each has a fault point.
constexpr ULONG REPLACE_OR_CREATE = OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
constexpr ULONG WRITE_DENY_WRITE = OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYWRITE;
constexpr APIRET INJECTED = 4242; // a code no real call returns

class PlatformTestBuildTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        ResetPlatformTest();
    }
    void TearDown() override
    {
        // The reset comes first so that no armed fault or fixed date is still in force while the
        // base class cleans up.
        ResetPlatformTest();
        TempDirTest::TearDown();
    }

    // Creates or empties file.dat and opens it for writing only. This counts as one DosOpen, which
    // tests that check the counts have to include.
    HFILE OpenTarget()
    {
        HFILE handle = 0;
        EXPECT_EQ(OpenForTest(PathOf("file.dat"), REPLACE_OR_CREATE, WRITE_DENY_WRITE, &handle),
                  NO_ERROR);
        return handle;
    }
};

TEST_F(PlatformTestBuildTest, FailsExactlyTheNthCall)
{
    HFILE handle = OpenTarget();
    // Armed after the open, for the third write from here. Writes 1 and 2 pass, 3 fails, and 4 and
    // 5 pass again because the fault fires only once.
    FailNthCall(CALL_DosWrite, 3, ERROR_DISK_FULL);
    const std::vector<APIRET> expected = {NO_ERROR, NO_ERROR, ERROR_DISK_FULL, NO_ERROR, NO_ERROR};
    const char* letters = "abcde";
    for (size_t i = 0; i < expected.size(); i++) {
        ULONG written = 0;
        EXPECT_EQ(DosWrite(handle, letters + i, 1, &written), expected[i]) << "call " << i + 1;
    }
    EXPECT_EQ(DosClose(handle), NO_ERROR);
    // The failed write of "c" leaves the file position alone, so "d" lands directly after "b". The
    // call still counts, which makes the total 5.
    EXPECT_EQ(ReadWholeFile(PathOf("file.dat")), "abde") << "the failed call wrote";
    EXPECT_EQ(PlatformCallCount(CALL_DosWrite), 5u);
}

TEST_F(PlatformTestBuildTest, CountsAndFaultsArePerFamily)
{
    // The open and the two writes that follow belong to other families and must not use up this
    // fault.
    FailNthCall(CALL_DosRead, 1, ERROR_READ_FAULT);
    HFILE handle = OpenTarget();
    ULONG count = 0;
    EXPECT_EQ(DosWrite(handle, "ab", 2, &count), NO_ERROR);
    EXPECT_EQ(DosWrite(handle, "cd", 2, &count), NO_ERROR);
    char buffer[4];
    // The handle is write-only, so only the exact code tells the armed fault from an ordinary
    // refusal.
    EXPECT_EQ(DosRead(handle, buffer, sizeof buffer, &count), ERROR_READ_FAULT);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
    EXPECT_EQ(PlatformCallCount(CALL_DosOpen), 1u);
    EXPECT_EQ(PlatformCallCount(CALL_DosWrite), 2u);
    EXPECT_EQ(PlatformCallCount(CALL_DosRead), 1u);
    EXPECT_EQ(PlatformCallCount(CALL_DosClose), 1u);
    EXPECT_EQ(PlatformCallCount(CALL_DosSleep), 0u);
}

// The move and the write in one call count and fail as the two calls they stand for, in
// their order: a faulted move writes nothing and says it was the move.
TEST_F(PlatformTestBuildTest, MoveAndWriteInOneCallIsFaultedAsTheTwoCalls)
{
    HFILE handle = OpenTarget();
    ULONG written = 0;
    ULONG moveRc = 0;
    // Both faults are armed together, and each family keeps its own count. Call 1 is move 1 and
    // write 1, call 2 is move 2, which fails, call 3 is move 3 and write 2, which fails, and call
    // 4 is move 4 and write 3. That gives 4 moves and 3 writes.
    FailNthCall(CALL_DosSetFilePtr, 2, INJECTED);
    FailNthCall(CALL_DosWrite, 2, ERROR_DISK_FULL); // the third call's: the second never wrote
    EXPECT_EQ(DosSetFilePtrAndWrite(handle, 0, "first", 5, &written, &moveRc), NO_ERROR);
    EXPECT_EQ(moveRc, NO_ERROR);
    EXPECT_EQ(DosSetFilePtrAndWrite(handle, 0, "other", 5, &written, &moveRc), INJECTED);
    EXPECT_EQ(moveRc, INJECTED);
    EXPECT_EQ(ReadWholeFile(PathOf("file.dat")), "first") << "the faulted move wrote";
    EXPECT_EQ(PlatformCallCount(CALL_DosWrite), 1u) << "a faulted move reached the write";
    // A failed write returns its code while moveRc stays NO_ERROR; a failed move puts its code in
    // both. This is how a caller tells the two apart.
    EXPECT_EQ(DosSetFilePtrAndWrite(handle, 0, "third", 5, &written, &moveRc), ERROR_DISK_FULL);
    EXPECT_EQ(moveRc, NO_ERROR);
    EXPECT_EQ(ReadWholeFile(PathOf("file.dat")), "first") << "the faulted write wrote";
    // Two bytes at offset 2 replace "rs" in "first", which gives "fixyt" and shows that the move
    // was honoured.
    EXPECT_EQ(DosSetFilePtrAndWrite(handle, 2, "xy", 2, &written, &moveRc), NO_ERROR);
    EXPECT_EQ(ReadWholeFile(PathOf("file.dat")), "fixyt");
    EXPECT_EQ(PlatformCallCount(CALL_DosSetFilePtr), 4u);
    EXPECT_EQ(PlatformCallCount(CALL_DosWrite), 3u);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
}

TEST_F(PlatformTestBuildTest, ArmingAgainRestartsAndResetDisarms)
{
    HFILE handle = OpenTarget();
    ULONG count = 0;
    FailNthCall(CALL_DosWrite, 2, ERROR_WRITE_FAULT);
    EXPECT_EQ(DosWrite(handle, "a", 1, &count), NO_ERROR);
    // One of the two calls of the first arming is already used. If the count carried on, "b" would
    // fail; since it starts again, "b" is call 1 and "c" is call 2.
    FailNthCall(CALL_DosWrite, 2, ERROR_DISK_FULL);
    EXPECT_EQ(DosWrite(handle, "b", 1, &count), NO_ERROR);
    EXPECT_EQ(DosWrite(handle, "c", 1, &count), ERROR_DISK_FULL);

    FailNthCall(CALL_DosWrite, 1, ERROR_DISK_FULL);
    // The fault just armed would hit the very next write. The reset drops it and clears the
    // counts, but the open handle keeps its position, so "d" follows "b".
    ResetPlatformTest();
    EXPECT_EQ(PlatformCallCount(CALL_DosWrite), 0u);
    EXPECT_EQ(DosWrite(handle, "d", 1, &count), NO_ERROR);
    EXPECT_EQ(PlatformCallCount(CALL_DosWrite), 1u);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
    EXPECT_EQ(ReadWholeFile(PathOf("file.dat")), "abd");
}

void DoNothing(ULONG)
{
}

// A semaphore name of this test process's own.
std::string TestSemaphoreName()
{
    // The process id keeps test processes running side by side apart. The name is the same on each
    // call, so a later open looks for the very semaphore the create would have made.
    return "\\SEM32\\KELTEST\\" + std::to_string(getpid()) + "\\FAULTED";
}

// Makes one call of the family with arguments under which the real call would succeed, or,
// where a real call would change the test process (exception handlers), fail harmlessly.
APIRET CallOnce(PlatformCall call, const std::string& directory, TID* thread)
{
    std::string file = directory + "/file.dat";
    HFILE handle = 0;
    ULONG count = 0;
    char buffer[4];
    void* object = nullptr;
    LONG request = 0;
    DATETIME now;
    HEV semaphore = 0;
    switch (call) {
    case CALL_DosOpen:
        // Uses new.dat, which does not exist beforehand, so that a file made in spite of the fault
        // can be noticed.
        return OpenForTest(directory + "/new.dat", REPLACE_OR_CREATE, WRITE_DENY_WRITE, &handle);
    case CALL_DosRead:
        return DosRead(0, buffer, 0, &count);
    case CALL_DosWrite:
        // With a length of 0 the uninitialised buffer is never read.
        return DosWrite(1, buffer, 0, &count);
    case CALL_DosSetFilePtr:
        return DosSetFilePtr(0xFFFFFFFF, 0, FILE_BEGIN, &count);
    case CALL_DosClose:
        return DosClose(0xFFFFFFFF);
    case CALL_DosCopy:
        return DosCopy(file.c_str(), (directory + "/copy.dat").c_str(), 0);
    case CALL_DosSetFileCache:
        return DosSetFileCache(0xFFFFFFFF, FILE_CACHE_START_WRITE);
    case CALL_DosSetRelMaxFH:
        return DosSetRelMaxFH(&request, &count);
    case CALL_DosAllocMem:
        return DosAllocMem(&object, 4096, PAG_READ | PAG_WRITE | PAG_COMMIT);
    case CALL_DosFreeMem:
        return DosFreeMem(nullptr);
    case CALL_DosSleep:
        return DosSleep(0);
    case CALL_DosGetDateTime:
        return DosGetDateTime(&now);
    case CALL_DosCreateThread:
        return DosCreateThread(thread, DoNothing, 0, 0, 0);
    case CALL_DosSetPriority:
        return DosSetPriority(PRTYS_THREAD, PRTYC_NOCHANGE, 0, 0);
    case CALL_DosCreateEventSem:
        return DosCreateEventSem(TestSemaphoreName().c_str(), &semaphore, DC_SEM_SHARED, 0);
    case CALL_DosOpenEventSem:
        return DosOpenEventSem(TestSemaphoreName().c_str(), &semaphore);
    case CALL_DosPostEventSem:
        return DosPostEventSem(0);
    case CALL_DosWaitEventSem:
        return DosWaitEventSem(0, SEM_IMMEDIATE_RETURN);
    case CALL_DosSetExceptionHandler:
        return DosSetExceptionHandler(nullptr);
    case CALL_DosRaiseException:
        return DosRaiseException(nullptr);
    case CALL_DosDelete:
        return DosDelete(file.c_str());
    case CALL_DosMove:
        return DosMove(file.c_str(), (directory + "/moved.dat").c_str());
    case CALL_CopyFileBytes:
        return CopyFileBytes(0xFFFFFFFF, 0xFFFFFFFF, 0, &count);
    case CALL_QueryFileProtection: {
        FileProtection protection;
        return QueryFileProtection(0xFFFFFFFF, &protection);
    }
    // This is the number of families, not a family. Naming it instead of using a default lets the
    // compiler warn when a new family has no case here.
    case PLATFORM_CALL_COUNT:
        break;
    }
    // Differs from INJECTED, so a family without a sample call fails the test instead of passing
    // unnoticed.
    return ERROR_INVALID_FUNCTION;
}

// Every faultable call checks for an armed fault first, and a faulted call does nothing.
TEST_F(PlatformTestBuildTest, EveryFamilyHasItsFaultPoint)
{
    // Copy, move and delete need an existing source, so that the armed fault is the only thing to
    // stop them.
    WriteWholeFile(PathOf("file.dat"), "source");
    TID thread = 0;
    // Relies on the families being numbered from 0 without gaps up to PLATFORM_CALL_COUNT.
    for (int family = 0; family < PLATFORM_CALL_COUNT; family++) {
        PlatformCall call = static_cast<PlatformCall>(family);
        // Each round starts with zero counts and no earlier fault, which is why the count below
        // must be exactly 1.
        ResetPlatformTest();
        FailNthCall(call, 1, INJECTED);
        EXPECT_EQ(CallOnce(call, dir, &thread), INJECTED) << "family " << family;
        EXPECT_EQ(PlatformCallCount(call), 1u) << "family " << family;
    }
    EXPECT_EQ(FileSize(PathOf("new.dat")), -1) << "a faulted DosOpen created the file";
    EXPECT_EQ(FileSize(PathOf("copy.dat")), -1) << "a faulted DosCopy copied";
    EXPECT_EQ(thread, 0u) << "a faulted DosCreateThread started a thread";
    HEV semaphore = 0;
    // The fault for this family was spent in its own round, so this is a real open, and it finds
    // nothing under the name.
    EXPECT_EQ(DosOpenEventSem(TestSemaphoreName().c_str(), &semaphore), ERROR_SEM_NOT_FOUND)
        << "a faulted DosCreateEventSem created the semaphore";
}

TEST_F(PlatformTestBuildTest, RecordedSleepsReturnAtOnceInOrder)
{
    RecordSleeps(true);
    // Not recorded, this sleep would outlast the test's time limit many times over.
    EXPECT_EQ(DosSleep(0xFFFFFFFF), NO_ERROR);
    EXPECT_EQ(DosSleep(250), NO_ERROR);
    EXPECT_EQ(DosSleep(0), NO_ERROR);
    // Counting starts at the arming, so the three sleeps before it do not matter and the next one
    // fails. It must not enter the list, which stays at three.
    FailNthCall(CALL_DosSleep, 1, ERROR_INTERRUPT);
    EXPECT_EQ(DosSleep(5), ERROR_INTERRUPT);
    ASSERT_EQ(RecordedSleepCount(), 3u) << "a faulted sleep was recorded";
    EXPECT_EQ(RecordedSleep(0), 0xFFFFFFFFu);
    EXPECT_EQ(RecordedSleep(1), 250u);
    EXPECT_EQ(RecordedSleep(2), 0u);

    // Switching recording off keeps the list but adds nothing to it, so the next sleep is a real
    // one. Only the reset empties the list.
    RecordSleeps(false);
    EXPECT_EQ(DosSleep(1), NO_ERROR);
    EXPECT_EQ(RecordedSleepCount(), 3u);
    ResetPlatformTest();
    EXPECT_EQ(RecordedSleepCount(), 0u);
}

TEST_F(PlatformTestBuildTest, FixedDateTimeIsReturnedUntilUnfixed)
{
    // In field order this is 13:45:30.99 on 31 December 1999, time zone -60, weekday 5, a Friday
    // counted from Sunday as 0.
    DATETIME fixed = {13, 45, 30, 99, 31, 12, 1999, -60, 5};
    FixDateTime(fixed);
    DATETIME now = {};
    ASSERT_EQ(DosGetDateTime(&now), NO_ERROR);
    // Compares the whole structure, so the hundredths, the time zone and the weekday must come
    // back too, not just the date.
    EXPECT_EQ(memcmp(&now, &fixed, sizeof fixed), 0);

    UnfixDateTime();
    ASSERT_EQ(DosGetDateTime(&now), NO_ERROR);
    EXPECT_GE(now.year, 2024);
    // Fixed a second time to show that the reset also lets go of the date, without a call to
    // UnfixDateTime.
    FixDateTime(fixed);
    ResetPlatformTest();
    ASSERT_EQ(DosGetDateTime(&now), NO_ERROR);
    EXPECT_NE(now.year, 1999) << "reset left the date fixed";
}

// Calls from several threads are all counted and recorded, and an armed fault fires once.
TEST_F(PlatformTestBuildTest, ThreadsAreCountedExactly)
{
    constexpr int THREADS = 4;
    constexpr int CALLS_PER_THREAD = 500;
    // Recording makes the sleeps return at once; real ones would take each thread at least 500
    // times 7 ms, or 3.5 seconds.
    RecordSleeps(true);
    // Call 1000 of 2000 falls in the middle of the run, and any of the threads may be the one to
    // meet it, hence the atomic counter.
    FailNthCall(CALL_DosSleep, 1000, INJECTED);
    std::atomic<int> injected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&injected]() {
            for (int i = 0; i < CALLS_PER_THREAD; i++) {
                if (DosSleep(7) == INJECTED) {
                    injected++;
                }
            }
        });
    }
    // The totals are final only once all threads have ended.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(injected.load(), 1);
    EXPECT_EQ(PlatformCallCount(CALL_DosSleep), static_cast<ULONG>(THREADS * CALLS_PER_THREAD));
    // 4 times 500 calls are all counted, but the faulted one is not recorded, which leaves 1999.
    EXPECT_EQ(RecordedSleepCount(), static_cast<ULONG>(THREADS * CALLS_PER_THREAD - 1));
}

} // namespace
