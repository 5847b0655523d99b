// The records' time stamps come from the monotonic clock and the wall clock's offset from it,
// kept in the control page: a setting of the wall clock (here: an offset that no longer fits
// it, as it is after one), or offsets another process left broken, are followed within the
// check period, and from then on the stamps are the wall clock's time again.
#include "tests/tracefacility/buffertest.h"

#include "tracefacility/clock.h"
#include "tracefacility/internal/layout.h"
#include "tracefacility/writer.h"

#include <cstring>
#include <functional>

namespace {

constexpr uint64_t HOUR_NS = 3600ull * 1000000000ull;

// A write of one record: its stamp, and the wall clock just before and after it.
struct StampedWrite {
    uint64_t before;
    uint64_t stamp;
    uint64_t after;
};

StampedWrite WriteAndStamp(FacilityAttachment& trace,
                           const std::function<std::vector<uint8_t>()>& copy)
{
    StampedWrite write{};
    write.before = RealTimeNanoseconds();
    EXPECT_EQ(WriteUserEvent(trace, 0, 0, "tick", 4), FACILITY_OK);
    write.after = RealTimeNanoseconds();
    std::vector<DecodedRecord> records = DecodeStda(copy());
    EXPECT_EQ(records.size(), 1u);
    write.stamp = records.empty() ? 0 : records.back().header.timestamp;
    return write;
}

// A stamp the wall clock could have given: between the readings around the write, give or
// take the jitter of comparing two clocks.
bool IsOnTheWallClock(const StampedWrite& write)
{
    return write.stamp + CLOCK_STEP_NS >= write.before && write.stamp <= write.after + CLOCK_STEP_NS;
}

using RecordClock = SystemTraceBufferTest;

TEST_F(RecordClock, StampsFollowTheWallClockWhateverOffsetTheControlPageHeld)
{
    const struct {
        const char* name;
        int64_t offsetChange;    // added to the offset in the control page
        bool checkedInTheFuture; // the last check lies in the future (a broken field)
        bool zeroed;             // offset and last check both 0
    } cases[] = {
        {"the wall clock set back an hour", static_cast<int64_t>(HOUR_NS), false, false},
        {"the wall clock set forward an hour", -static_cast<int64_t>(HOUR_NS), false, false},
        {"a last check in the future", 0, true, false},
        {"both fields zeroed", 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Define();
        auto copy = [this] { return Copy(); };
        StampedWrite first = WriteAndStamp(trace, copy);
        EXPECT_TRUE(IsOnTheWallClock(first)) << first.stamp << " not in " << first.before
                                              << " ... " << first.after;

        FacilityControl* control = TraceBufferControl(trace);
        control->realTimeOffset += static_cast<uint64_t>(c.offsetChange);
        control->clockCheckedAt = MonotonicNanoseconds();
        if (c.checkedInTheFuture) {
            control->clockCheckedAt += 1000 * HOUR_NS;
        }
        if (c.zeroed) {
            control->realTimeOffset = 0;
            control->clockCheckedAt = 0;
        }
        // Within the check period (and a generous margin for a busy machine) the stamps are
        // the wall clock's again, and stay so.
        uint64_t deadline = MonotonicNanoseconds() + 5000000000ull;
        StampedWrite write = WriteAndStamp(trace, copy);
        while (!IsOnTheWallClock(write) && MonotonicNanoseconds() < deadline) {
            write = WriteAndStamp(trace, copy);
        }
        EXPECT_TRUE(IsOnTheWallClock(write)) << write.stamp << " not in " << write.before
                                              << " ... " << write.after;
        for (int k = 0; k < 20; k++) {
            StampedWrite later = WriteAndStamp(trace, copy);
            EXPECT_TRUE(IsOnTheWallClock(later)) << k;
            EXPECT_GE(later.stamp, write.stamp) << k;
            write = later;
        }
        DetachTraceBuffer(trace);
        ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    }
}

} // namespace
