// The wall clock's offset from the monotonic clock stays the same until someone sets the wall
// clock, so a writer adds it to its monotonic reading instead of reading both clocks. Every
// CLOCK_CHECK_NS one writer compares it with the wall clock; a difference of CLOCK_STEP_NS or
// more is a setting, which the stamps follow from then on (set back, they fall back with it).
// Whatever the shared fields hold, a check is due within CLOCK_CHECK_NS.
#include "tracefacility/internal/recordclock.h"

#include "tracefacility/clock.h"
#include "tracefacility/internal/layout.h"

uint64_t RecordTimestamp(FacilityAttachment& attachment, uint64_t monotonic)
{
    FacilityControl* control = TraceBufferControl(attachment);
    uint64_t offset = control->realTimeOffset;
    if (monotonic - control->clockCheckedAt < CLOCK_CHECK_NS) {
        return monotonic + offset;
    }
    uint64_t realTime = RealTimeNanoseconds();
    uint64_t after = MonotonicNanoseconds();
    // Preempted between the readings, the writer cannot tell a setting from the delay.
    if (after - monotonic > CLOCK_READING_LIMIT_NS) {
        return monotonic + offset;
    }
    uint64_t measured = realTime - monotonic;
    int64_t change = static_cast<int64_t>(measured - offset);
    if (change >= static_cast<int64_t>(CLOCK_STEP_NS) ||
        change <= -static_cast<int64_t>(CLOCK_STEP_NS)) {
        offset = measured;
        control->realTimeOffset = offset;
    }
    control->clockCheckedAt = monotonic;
    return monotonic + offset;
}

void StartRecordClock(FacilityControl& control)
{
    uint64_t monotonic = MonotonicNanoseconds();
    control.realTimeOffset = RealTimeNanoseconds() - monotonic;
    control.clockCheckedAt = monotonic;
}
