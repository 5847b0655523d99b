// keltrace generate: synthetic events at a given rate and size. Event i is due at
// start + i / rate seconds on the monotonic clock, and the generator sleeps until that
// absolute time, so that late wake-ups do not add up into a slower rate. The events due by the
// time it wakes are written together, as one batch under one hold of the buffer's lock (as fast
// as possible: batches of BATCH_RECORDS), so that a fast generator pays for the lock once per
// batch.
#include "tools/keltrace/keltrace.h"

#include "tools/keltrace/report.h"
#include "tools/keltrace/stopsignals.h"
#include "tracefacility/clock.h"
#include "tracefacility/facility.h"
#include "tracefile/generated.h"
#include "tracefile/record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr uint64_t NANOSECONDS_PER_SECOND = 1000000000;

// The most events in one batch, and the most bytes: enough to spread the cost of the lock, few
// enough that other writers wait for it only microseconds.
constexpr uint64_t BATCH_RECORDS = 64;
constexpr size_t BATCH_BYTES = 16384;

// When event `index` is due, counted from the start; exact for any index and rate.
uint64_t DueOffset(uint64_t index, uint64_t rate)
{
    return index / rate * NANOSECONDS_PER_SECOND + index % rate * NANOSECONDS_PER_SECOND / rate;
}

// How many events are due by `elapsed` nanoseconds after the start: those whose DueOffset is
// at most `elapsed`, the first of them at 0.
uint64_t EventsDueBy(uint64_t elapsed, uint64_t rate)
{
    unsigned __int128 scaled = static_cast<unsigned __int128>(elapsed + 1) * rate;
    return static_cast<uint64_t>((scaled + NANOSECONDS_PER_SECOND - 1) / NANOSECONDS_PER_SECOND);
}

// A batch of generated events: their headers, written once, and room for their payloads.
struct GeneratedBatch {
    std::vector<uint8_t> records; // the records back to back
    size_t recordSize;            // bytes of each, header included
    uint64_t capacity;            // records it holds
};

void PrepareBatch(GeneratedBatch& batch, uint32_t payloadSize)
{
    batch.recordSize = TRACE_RECORD_HEADER_SIZE + payloadSize;
    batch.capacity = BATCH_BYTES / batch.recordSize;
    if (batch.capacity > BATCH_RECORDS) {
        batch.capacity = BATCH_RECORDS;
    }
    if (batch.capacity == 0) {
        batch.capacity = 1;
    }
    batch.records.assign(batch.capacity * batch.recordSize, 0);
    TraceRecordHeader header;
    memset(&header, 0, sizeof header);
    header.size = static_cast<uint16_t>(batch.recordSize);
    header.kind = RECORD_KIND_GENERATED;
    for (uint64_t i = 0; i < batch.capacity; i++) {
        memcpy(batch.records.data() + i * batch.recordSize, &header, sizeof header);
    }
}

// Fills the payloads of the batch's first `count` records, events first ... first + count - 1.
void FillBatch(GeneratedBatch& batch, uint64_t first, uint64_t count)
{
    size_t payloadSize = batch.recordSize - TRACE_RECORD_HEADER_SIZE;
    for (uint64_t i = 0; i < count; i++) {
        uint8_t* record = batch.records.data() + i * batch.recordSize;
        FillGeneratedPayload(first + i, record + TRACE_RECORD_HEADER_SIZE, payloadSize);
    }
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
    GeneratedBatch batch;
    PrepareBatch(batch, options.payloadSize);
    PrintStartLine(options);

    // Without --count the events due before the time is up: for a rate, as many as that time
    // holds.
    unsigned __int128 timed = static_cast<unsigned __int128>(options.durationNs) * options.rate;
    uint64_t last = options.counted ? options.count
                                    : static_cast<uint64_t>((timed + NANOSECONDS_PER_SECOND - 1) /
                                                            NANOSECONDS_PER_SECOND);
    bool bounded = options.counted || options.rate != 0;
    uint64_t start = MonotonicNanoseconds();
    uint64_t written = 0;
    while (!StopRequested() && (!bounded || written < last)) {
        uint64_t elapsed = MonotonicNanoseconds() - start;
        if (!options.counted && elapsed >= options.durationNs) {
            break;
        }
        uint64_t count = batch.capacity;
        if (options.rate != 0) {
            int error = 0;
            if (!SleepUntil(start + DueOffset(written, options.rate), &error)) {
                if (error != 0) {
                    ReportFailure("wait for the next event", FACILITY_SYSTEM_ERROR, error);
                    DetachTraceBuffer(attachment);
                    return PrintCount(written, KELTRACE_FAILED);
                }
                continue; // a signal: look at the stop request again
            }
            uint64_t due = EventsDueBy(MonotonicNanoseconds() - start, options.rate);
            count = due - written < count ? due - written : count;
        }
        if (bounded && last - written < count) {
            count = last - written;
        }
        FillBatch(batch, written, count);
        result = WriteTraceRecords(attachment, batch.records.data(), count * batch.recordSize);
        if (result != FACILITY_OK) {
            ReportBufferFailure("write an event", result, attachment);
            DetachTraceBuffer(attachment);
            return PrintCount(written, KELTRACE_FAILED);
        }
        written += count;
    }
    DetachTraceBuffer(attachment);
    return PrintCount(written, 0);
}
