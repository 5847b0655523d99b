// The controls of the test build: armed faults, call counters, recorded sleeps and a fixed
// date and time. Tests may call the layer from several threads, so one lock guards it all.
#include "platform/internal/faultpoint.h"
#include "platform/os2error.h"
#include "platform/platformtest.h"
#include "platform/internal/testhooks.h"

#include <csignal>
#include <mutex>
#include <vector>

namespace {

// "The n-th call of this family from now returns this code."
struct ArmedFault {
    ULONG callsLeft; // calls until the one that fails, that one included; 0 when disarmed
    APIRET code;     // what the failing call returns
};

// "The n-th call of this family from now raises this signal first."
struct ArmedSignal {
    ULONG callsLeft;  // calls until the one that raises it, that one included; 0 when disarmed
    int signalNumber; // what it raises
};

// Everything the test build holds between resets.
struct PlatformTestState {
    std::mutex lock;
    ULONG callCounts[PLATFORM_CALL_COUNT];  // calls per family since the last reset
    ArmedFault faults[PLATFORM_CALL_COUNT]; // armed fault per family
    ArmedSignal signals[PLATFORM_CALL_COUNT]; // armed signal per family
    bool recordingSleeps;                   // DosSleep records instead of sleeping
    std::vector<ULONG> recordedSleeps;      // requested times, in call order
    bool dateTimeFixed;                     // DosGetDateTime returns fixedDateTime
    DATETIME fixedDateTime;
    ULONG nameListings;                     // directories listed to find names
    ULONG bufferedCopies;                   // copies of contents through a buffer
    int kernelCopyRefusal;                  // errno that copy_file_range fails with, or 0
};

PlatformTestState testState;

bool IsPlatformCall(PlatformCall call)
{
    return call >= 0 && call < PLATFORM_CALL_COUNT;
}

} // namespace

// The signal the call raises now, or 0; counted down under the lock.
static int TakeArmedSignal(PlatformCall call)
{
    ArmedSignal& armed = testState.signals[call];
    if (armed.callsLeft == 0 || --armed.callsLeft != 0) {
        return 0;
    }
    return armed.signalNumber;
}

bool TakeInjectedFault(PlatformCall call, APIRET* code)
{
    if (!IsPlatformCall(call)) {
        return false;
    }
    int signalNumber = 0;
    bool fails = false;
    {
        std::lock_guard<std::mutex> guard(testState.lock);
        testState.callCounts[call]++;
        signalNumber = TakeArmedSignal(call);
        ArmedFault& fault = testState.faults[call];
        if (fault.callsLeft != 0 && --fault.callsLeft == 0) {
            *code = fault.code;
            fails = true;
        }
    }
    // Raised without the lock: a handler that the signal runs may call the layer.
    if (signalNumber != 0) {
        raise(signalNumber);
    }
    return fails;
}

void FailNthCall(PlatformCall call, ULONG n, APIRET code)
{
    if (!IsPlatformCall(call)) {
        return;
    }
    std::lock_guard<std::mutex> guard(testState.lock);
    testState.faults[call].callsLeft = n;
    testState.faults[call].code = code;
}

void RaiseSignalOnNthCall(PlatformCall call, ULONG n, int signalNumber)
{
    if (!IsPlatformCall(call)) {
        return;
    }
    std::lock_guard<std::mutex> guard(testState.lock);
    testState.signals[call] = ArmedSignal{n, signalNumber};
}

ULONG PlatformCallCount(PlatformCall call)
{
    if (!IsPlatformCall(call)) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(testState.lock);
    return testState.callCounts[call];
}

void RecordSleeps(bool on)
{
    std::lock_guard<std::mutex> guard(testState.lock);
    testState.recordingSleeps = on;
}

ULONG RecordedSleepCount()
{
    std::lock_guard<std::mutex> guard(testState.lock);
    return static_cast<ULONG>(testState.recordedSleeps.size());
}

ULONG RecordedSleep(ULONG index)
{
    std::lock_guard<std::mutex> guard(testState.lock);
    // A sleep that was never recorded reads as 0.
    if (index >= testState.recordedSleeps.size()) {
        return 0;
    }
    return testState.recordedSleeps[index];
}

void FixDateTime(const DATETIME& dateTime)
{
    std::lock_guard<std::mutex> guard(testState.lock);
    testState.fixedDateTime = dateTime;
    testState.dateTimeFixed = true;
}

void UnfixDateTime()
{
    std::lock_guard<std::mutex> guard(testState.lock);
    testState.dateTimeFixed = false;
}

void ResetPlatformTest()
{
    std::lock_guard<std::mutex> guard(testState.lock);
    for (int call = 0; call < PLATFORM_CALL_COUNT; call++) {
        testState.callCounts[call] = 0;
        testState.faults[call] = ArmedFault{0, NO_ERROR};
        testState.signals[call] = ArmedSignal{0, 0};
    }
    testState.recordingSleeps = false;
    testState.recordedSleeps.clear();
    testState.dateTimeFixed = false;
    testState.nameListings = 0;
    testState.bufferedCopies = 0;
    testState.kernelCopyRefusal = 0;
}

bool RecordSleepIfRecording(ULONG msec)
{
    std::lock_guard<std::mutex> guard(testState.lock);
    if (!testState.recordingSleeps) {
        return false;
    }
    testState.recordedSleeps.push_back(msec);
    return true;
}

bool GetFixedDateTime(DATETIME* dateTime)
{
    std::lock_guard<std::mutex> guard(testState.lock);
    if (!testState.dateTimeFixed) {
        return false;
    }
    *dateTime = testState.fixedDateTime;
    return true;
}

void CountNameListing()
{
    std::lock_guard<std::mutex> guard(testState.lock);
    testState.nameListings++;
}

ULONG NameListingCount()
{
    std::lock_guard<std::mutex> guard(testState.lock);
    return testState.nameListings;
}

void CountBufferedCopy()
{
    std::lock_guard<std::mutex> guard(testState.lock);
    testState.bufferedCopies++;
}

ULONG BufferedCopyCount()
{
    std::lock_guard<std::mutex> guard(testState.lock);
    return testState.bufferedCopies;
}

void RefuseKernelCopy(int err)
{
    std::lock_guard<std::mutex> guard(testState.lock);
    testState.kernelCopyRefusal = err;
}

int KernelCopyRefusal()
{
    std::lock_guard<std::mutex> guard(testState.lock);
    return testState.kernelCopyRefusal;
}
