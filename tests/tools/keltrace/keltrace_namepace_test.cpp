// How often keltrace kernel reads the kernel's name tables: the gap follows how fast the
// kernel's saved_cmdlines turns over, within its bounds, and saved_tgids is due only once the
// kernel gave out pids.
#include "tools/keltrace/kernelnamepace.h"
#include "tools/keltrace/kernelnames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(KernelNamePace, TheGapIsAQuarterOfTheTablesTurnOverWithinItsBounds)
{
    const uint64_t second = 1000000000;
    const struct {
        size_t lines;
        uint64_t newPids;
        uint64_t elapsed;
        uint64_t gap;
    } cases[] = {
        {6552, 0, second, KERNEL_NAMES_REFRESH_NS},     // no new process: the slow refresh
        {6552, 140, second, KERNEL_NAMES_REFRESH_NS},   // a large table: at most the refresh
        {128, 140, second, 228571428},                  // 128 / (4 x 140) s
        {128, 10000, second, KERNEL_NAMES_RENEW_NS},    // fast churn: the shortest gap
        {0, 5, second, KERNEL_NAMES_RENEW_NS},          // a table that names nobody
        {1000, 1, second, KERNEL_NAMES_REFRESH_NS},   // 250 s
        {1000, 1, 1, KERNEL_NAMES_RENEW_NS},          // 250 ns
        {SIZE_MAX, UINT64_MAX, UINT64_MAX, KERNEL_NAMES_REFRESH_NS},
        {1, UINT64_MAX, 1, KERNEL_NAMES_RENEW_NS},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KernelNamesGap(c.lines, c.newPids, c.elapsed), c.gap)
            << c.lines << " lines, " << c.newPids << " pids in " << c.elapsed << " ns";
    }
}

TEST(KernelNamePace, SavedTgidsIsDueOnceThePidsMovedOnAndOnlyThen)
{
    uint32_t pid = 0;
    ASSERT_TRUE(ReadLastPid(&pid));
    KernelNamePace pace;
    OpenKernelNamePace(pace, 1);
    ASSERT_TRUE(pace.known);
    EXPECT_FALSE(TakeKernelThreadGroupsDue(pace));
    // A child is a pid given out.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    uint64_t gap = NextKernelNamesLook(pace, 128, 2);
    EXPECT_GE(gap, KERNEL_NAMES_RENEW_NS);
    EXPECT_LE(gap, KERNEL_NAMES_REFRESH_NS);
    EXPECT_TRUE(TakeKernelThreadGroupsDue(pace));
    EXPECT_FALSE(TakeKernelThreadGroupsDue(pace)); // taken
}

TEST(KernelNamePace, WithoutThePidsGivenOutTheTablesAreReadAtTheShortestGap)
{
    KernelNamePace pace{false, 0, 0, 0, false};
    EXPECT_EQ(NextKernelNamesLook(pace, 6552, 1000), KERNEL_NAMES_RENEW_NS);
    EXPECT_TRUE(TakeKernelThreadGroupsDue(pace));
    EXPECT_TRUE(TakeKernelThreadGroupsDue(pace));
}

} // namespace
