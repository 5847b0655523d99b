// DosGetDateTime against the C library's local time, and DosSleep.
#include "tests/platform/platformsupport.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/time.h>

namespace {

// Each test may set TZ; the previous value is put back afterwards.
class PlatformDateTimeTest : public testing::Test {
protected:
    void SetUp() override
    {
        const char* zone = getenv("TZ");
        hadZone = zone != nullptr;
        savedZone = hadZone ? zone : "";
    }
    void TearDown() override
    {
        if (hadZone) {
            setenv("TZ", savedZone.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    bool hadZone = false;
    std::string savedZone;
};

// The second of the realtime clock that DosGetDateTime reads (time() may use a coarser clock
// that trails it across a second boundary).
time_t RealtimeSecond()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

// DosGetDateTime within one second of the realtime clock, read again when a second boundary
// fell between the two.
void ExpectDateTimeAgreesWithLocalTime()
{
    for (int attempt = 0; attempt < 5; attempt++) {
        time_t before = RealtimeSecond();
        DATETIME now = {};
        ASSERT_EQ(DosGetDateTime(&now), NO_ERROR);
        if (RealtimeSecond() != before) {
            continue;
        }
        struct tm local = {};
        ASSERT_NE(localtime_r(&before, &local), nullptr);
        EXPECT_EQ(now.hours, local.tm_hour);
        EXPECT_EQ(now.minutes, local.tm_min);
        EXPECT_EQ(now.seconds, local.tm_sec);
        EXPECT_LE(now.hundredths, 99);
        EXPECT_EQ(now.day, local.tm_mday);
        EXPECT_EQ(now.month, local.tm_mon + 1);
        EXPECT_EQ(now.year, local.tm_year + 1900);
        EXPECT_EQ(now.timezone, -local.tm_gmtoff / 60);
        EXPECT_EQ(now.weekday, local.tm_wday);
        return;
    }
    FAIL() << "the second never held still";
}

TEST_F(PlatformDateTimeTest, AgreesWithLocalTime)
{
    ExpectDateTimeAgreesWithLocalTime();
}

// The zone is minutes west of UTC: positive west of Greenwich, negative east of it.
TEST_F(PlatformDateTimeTest, TimeZoneIsMinutesWestOfUtc)
{
    struct ZoneCase {
        const char* zone;
        SHORT minutesWest;
    };
    for (const ZoneCase& zoneCase :
         {ZoneCase{"UTC0", 0}, ZoneCase{"EST5", 300}, ZoneCase{"IST-5:30", -330}}) {
        ASSERT_EQ(setenv("TZ", zoneCase.zone, 1), 0);
        tzset();
        DATETIME now = {};
        ASSERT_EQ(DosGetDateTime(&now), NO_ERROR);
        EXPECT_EQ(now.timezone, zoneCase.minutesWest) << zoneCase.zone;
        ExpectDateTimeAgreesWithLocalTime();
    }
}

TEST_F(PlatformDateTimeTest, NullRecordIsInvalid)
{
    EXPECT_EQ(DosGetDateTime(nullptr), ERROR_INVALID_PARAMETER);
}

void IgnoreTimerSignal(int)
{
}

// A signal ends the sleep early with ERROR_INTERRUPT. The timer repeats, so a signal arrives
// during the sleep however the two are scheduled.
TEST(PlatformSleepTest, SignalEndsTheSleepWithInterrupt)
{
    struct sigaction onTimer = {};
    onTimer.sa_handler = IgnoreTimerSignal;
    ASSERT_EQ(sigemptyset(&onTimer.sa_mask), 0);
    struct sigaction previous = {};
    ASSERT_EQ(sigaction(SIGALRM, &onTimer, &previous), 0);
    struct itimerval every10ms = {{0, 10000}, {0, 10000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every10ms, nullptr), 0);

    APIRET rc = DosSleep(60000);

    struct itimerval off = {};
    EXPECT_EQ(setitimer(ITIMER_REAL, &off, nullptr), 0);
    EXPECT_EQ(sigaction(SIGALRM, &previous, nullptr), 0);
    EXPECT_EQ(rc, ERROR_INTERRUPT);
}

TEST(PlatformSleepTest, ShortSleepsSucceed)
{
    EXPECT_EQ(DosSleep(0), NO_ERROR);
    EXPECT_EQ(DosSleep(1), NO_ERROR);
}

} // namespace
