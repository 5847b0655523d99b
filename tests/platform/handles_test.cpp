// DosSetRelMaxFH against RLIMIT_NOFILE.
#include "tests/platform/platformsupport.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// Each test puts the process's handle limits back as it found them.
class PlatformHandleLimitTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0); }
    void TearDown() override { EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0); }

    struct rlimit saved;
};

struct rlimit CurrentLimit()
{
    struct rlimit limit = {};
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    return limit;
}

// Whether this process may raise its hard limit (root with CAP_SYS_RESOURCE); the limit is
// put back at once.
bool MayRaiseHardLimit()
{
    struct rlimit limit = CurrentLimit();
    struct rlimit raised = {limit.rlim_max + 1, limit.rlim_max + 1};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        return false;
    }
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    return true;
}

TEST_F(PlatformHandleLimitTest, MovesTheSoftLimitByTheRequest)
{
    // The soft limit starts below the hard one, so that there is room to raise it.
    struct rlimit lowered = {saved.rlim_max - 100, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    rlim_t start = lowered.rlim_cur;
    LONG request = 10;
    ULONG current = 0;
    ASSERT_EQ(DosSetRelMaxFH(&request, &current), NO_ERROR);
    EXPECT_EQ(current, start + 10);
    EXPECT_EQ(CurrentLimit().rlim_cur, start + 10);

    request = -4;
    ASSERT_EQ(DosSetRelMaxFH(&request, &current), NO_ERROR);
    EXPECT_EQ(current, start + 6);
    request = 0;
    ASSERT_EQ(DosSetRelMaxFH(&request, &current), NO_ERROR);
    EXPECT_EQ(current, start + 6);
    EXPECT_EQ(CurrentLimit().rlim_cur, start + 6);

    // Lowering stops at OS/2's starting number of handles.
    request = -1000000;
    ASSERT_EQ(DosSetRelMaxFH(&request, &current), NO_ERROR);
    EXPECT_EQ(current, 20u);
    EXPECT_EQ(CurrentLimit().rlim_cur, 20u);
}

// Past the hard limit: a process that may raise it does, any other gets the hard limit and
// success, as OS/2 gives handles to every process.
TEST_F(PlatformHandleLimitTest, PastTheHardLimit)
{
    rlim_t hard = saved.rlim_max;
    LONG request = static_cast<LONG>(hard - saved.rlim_cur + 16);
    ULONG current = 0;
    if (MayRaiseHardLimit()) {
        ASSERT_EQ(DosSetRelMaxFH(&request, &current), NO_ERROR);
        EXPECT_EQ(current, hard + 16);
        EXPECT_EQ(CurrentLimit().rlim_max, hard + 16);
    } else {
        ASSERT_EQ(DosSetRelMaxFH(&request, &current), NO_ERROR);
        EXPECT_EQ(current, hard);
        EXPECT_EQ(CurrentLimit().rlim_cur, hard);
        EXPECT_EQ(CurrentLimit().rlim_max, hard);
    }

    // A process without privilege, from a soft limit below its hard one.
    int status = RunInChild([&]() {
        struct rlimit lowered = {hard - 50, hard};
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0 || (geteuid() == 0 && !BecomeUnprivileged())) {
            return 200;
        }
        LONG beyond = 1000;
        ULONG reported = 0;
        APIRET rc = DosSetRelMaxFH(&beyond, &reported);
        if (rc != NO_ERROR) {
            return static_cast<int>(rc);
        }
        struct rlimit after = {};
        if (getrlimit(RLIMIT_NOFILE, &after) != 0) {
            return 201;
        }
        return reported == hard && after.rlim_cur == hard && after.rlim_max == hard ? 0 : 202;
    });
    EXPECT_EQ(status, 0);
}

// With a low soft limit the process's own descriptors (and those of the layer) take room the
// limit counts; a raise still leaves room for the request beside all of them and a few more
// that the layer opens itself: as many descriptors as were asked for, and one more, can then
// be opened. Also when descriptors at numbers above the soft limit are open.
TEST_F(PlatformHandleLimitTest, ARaiseCountsTheDescriptorsOpenAlready)
{
    struct Case {
        const char* what;
        rlim_t soft;
        int openBefore; // descriptors in use before the limit is lowered, 0 ... openBefore - 1
    };
    const Case cases[] = {
        {"full at 8", 8, 8},
        {"full at 20", 20, 20},
        {"open above the limit", 4, 10},
    };
    for (const Case& c : cases) {
        int status = RunInChild([&]() {
            // Descriptors 0 ... openBefore - 1 open, nothing above them.
            for (int fd = 3; fd < 1024; fd++) {
                close(fd);
            }
            for (int fd = 3; fd < c.openBefore; fd++) {
                if (dup2(0, fd) != fd) {
                    return 200;
                }
            }
            struct rlimit low = {c.soft, saved.rlim_max};
            if (setrlimit(RLIMIT_NOFILE, &low) != 0) {
                return 201;
            }
            LONG request = 20;
            ULONG reported = 0;
            if (DosSetRelMaxFH(&request, &reported) != NO_ERROR) {
                return 202;
            }
            for (int opened = 0; opened < request + 1; opened++) {
                if (fcntl(0, F_DUPFD_CLOEXEC, 0) < 0) {
                    return 100 + opened % 100;
                }
            }
            return reported >= c.soft + 20 ? 0 : 203;
        });
        EXPECT_EQ(status, 0) << c.what;
    }
}

TEST_F(PlatformHandleLimitTest, NullPointersAreInvalid)
{
    LONG request = 1;
    ULONG current = 0;
    EXPECT_EQ(DosSetRelMaxFH(nullptr, &current), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosSetRelMaxFH(&request, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CurrentLimit().rlim_cur, saved.rlim_cur);
}

} // namespace
