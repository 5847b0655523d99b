// keltrace generate: synthetic events at a given rate and size. Event i is due at
// start + i / rate seconds on the monotonic clock, and the generator sleeps until that
// absolute time, so that late wake-ups do not add up into a slower rate.
#include "tools/keltrace/keltrace.h"

#include "tools/keltrace/report.h"
#include "tools/keltrace/stopsignals.h"
#include "tracefacility/clock.h"
#include "tracefacility/facility.h"
#include "tracefile/generated.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr uint64_t NANOSECONDS_PER_SECOND = 1000000000;


// When event `index` is due, counted from the start; exact for any index and rate.
uint64_t DueOffset(uint64_t index, uint64_t rate)
{
    return index / rate * NANOSECONDS_PER_SECOND + index % rate * NANOSECONDS_PER_SECOND / rate;
}

// Sleeps until `due` on the monotonic clock; false when a signal cut the sleep short.
bool SleepUntil(uint64_t due, int* error)
{
    struct timespec until;
    until.tv_sec = static_cast<time_t>(due / NANOSECONDS_PER_SECOND);
    until.tv_nsec = static_cast<long>(due % NANOSECONDS_PER_SECOND);
    int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    *error = rc == EINTR ? 0 : rc;
    return rc == 0;
}

void PrintStartLine(const KeltraceOptions& options)
{
    char rate[64];
    if (options.rate == 0) {
        snprintf(rate, sizeof rate, "as fast as possible");
    } else {
        snprintf(rate, sizeof rate, "%llu per second",
                 static_cast<unsigned long long>(options.rate));
    }
    if (options.counted) {
        printf("keltrace: generating %llu events of %u bytes, %s\n",
               static_cast<unsigned long long>(options.count), options.payloadSize, rate);
    } else {
        // The seconds as given: 0.5, not 0.500000000.
        char fraction[16] = "";
        uint64_t nanoseconds = options.durationNs % NANOSECONDS_PER_SECOND;
        if (nanoseconds != 0) {
            snprintf(fraction, sizeof fraction, ".%09llu",
                     static_cast<unsigned long long>(nanoseconds));
            for (size_t last = strlen(fraction) - 1; fraction[last] == '0'; last--) {
                fraction[last] = '\0';
            }
        }
        printf("keltrace: generating events of %u bytes for %llu%s seconds, %s\n",
               options.payloadSize,
               static_cast<unsigned long long>(options.durationNs / NANOSECONDS_PER_SECOND),
               fraction, rate);
    }
    FlushStandardOutput();
}

int PrintCount(uint64_t written, int rc)
{
    printf("keltrace: wrote %llu records\n", static_cast<unsigned long long>(written));
    FlushStandardOutput();
    return rc;
}

} // namespace

int RunGenerate(const KeltraceOptions& options)
{
    if (!CatchStopSignals()) {
        return ReportFailure("catch SIGINT, SIGTERM and SIGHUP", FACILITY_SYSTEM_ERROR, errno);
    }
    FacilityAttachment attachment{};
    FacilityResult result = AttachTraceBuffer(attachment);
    if (result != FACILITY_OK) {
        return ReportBufferFailure("write events", result, attachment);
    }
    std::vector<uint8_t> payload(options.payloadSize);
    PrintStartLine(options);

    uint64_t start = MonotonicNanoseconds();
    uint64_t written = 0;
    while (!StopRequested() && (!options.counted || written < options.count)) {
        if (!options.counted && MonotonicNanoseconds() - start >= options.durationNs) {
            break;
        }
        if (options.rate != 0) {
            uint64_t due = DueOffset(written, options.rate);
            if (!options.counted && due >= options.durationNs) {
                break;
            }
            int error = 0;
            if (!SleepUntil(start + due, &error)) {
                if (error != 0) {
                    ReportFailure("wait for the next event", FACILITY_SYSTEM_ERROR, error);
                    DetachTraceBuffer(attachment);
                    return PrintCount(written, KELTRACE_FAILED);
                }
                continue; // a signal: look at the stop request again
            }
        }
        FillGeneratedPayload(written, payload.data(), payload.size());
        result = WriteTraceRecord(attachment, RECORD_KIND_GENERATED, 0, 0, payload.data(),
                                  payload.size());
        if (result != FACILITY_OK) {
            ReportBufferFailure("write an event", result, attachment);
            DetachTraceBuffer(attachment);
            return PrintCount(written, KELTRACE_FAILED);
        }
        written++;
    }
    DetachTraceBuffer(attachment);
    return PrintCount(written, 0);
}
