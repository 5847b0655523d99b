// The wall clock's offset from the monotonic clock stays the same until someone sets the wall
// clock, so a writer adds it to its monotonic reading instead of reading both clocks. Every
// CLOCK_CHECK_NS one writer compares it with the wall clock; a difference of CLOCK_STEP_NS or
// more is a setting, which the stamps follow from then on (set back, they fall back with it).
// Whatever the shared fields hold, a check is due within CLOCK_CHECK_NS.
#include "tracefacility/internal/recordclock.h"

#include "tracefacility/clock.h"
#include "tracefacility/internal/layout.h"

namespace {

// The offset from a wall-clock reading taken between two monotonic ones: the wall clock's time
// belongs to the middle of them, so the error is at most half the time between them. False
// when they lie so far apart (the thread was preempted) that the measure tells nothing.
bool MeasureOffset(uint64_t before, uint64_t realTime, uint64_t after, uint64_t* offset)
{
    if (after - before > CLOCK_READING_LIMIT_NS) {
        return false;
    }
    *offset = realTime - (before + (after - before) / 2);
    return true;
}

} // namespace

uint64_t RecordTimestamp(FacilityAttachment& attachment, uint64_t monotonic)
{
    FacilityControl* control = TraceBufferControl(attachment);
    uint64_t offset = control->realTimeOffset;
    if (monotonic - control->clockCheckedAt < CLOCK_CHECK_NS) {
        return monotonic + offset;
    }
    uint64_t realTime = RealTimeNanoseconds();
    uint64_t measured;
    // Preempted between the readings, the writer cannot tell a setting from the delay.
    if (!MeasureOffset(monotonic, realTime, MonotonicNanoseconds(), &measured)) {
        return monotonic + offset;
    }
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
    // The closest of a few measures; the first writers' checks correct one that was disturbed.
    uint64_t best = 0;
    uint64_t bestSpan = UINT64_MAX;
    for (int attempt = 0; attempt < 4; attempt++) {
        uint64_t before = MonotonicNanoseconds();
        uint64_t realTime = RealTimeNanoseconds();
        uint64_t after = MonotonicNanoseconds();
        if (after - before < bestSpan) {
            bestSpan = after - before;
            best = realTime - (before + (after - before) / 2);
        }
    }
    control.realTimeOffset = best;
    control.clockCheckedAt = MonotonicNanoseconds();
}
