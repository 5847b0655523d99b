// The scripted trace facility: entry 119 hands over STDA images that a test queued, so that a
// spooling loop can be driven through chosen fill levels, wraps and empty buffers in-process.
#include "kerneltrace/bufferaccess.h"
#include "kerneltrace/internal/tracefault.h"
#include "kerneltrace/kerneltrace.h"
#include "kerneltrace/scriptedfacility.h"
#include "tracefile/traceblock.h"

#include "platform/doscalls.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

namespace {

struct ScriptedCopy {
    std::vector<UCHAR> stda; // the image handed over: an STDA copy or a trace block
    bool interruptAfter;     // SIGINT once it is delivered
    bool undefined;          // a synchronous copy that finds no system trace buffer
};

struct ArmedTraceFault {
    ULONG callsLeft; // 0: disarmed
    APIRET16 code;
};

// Both kinds of copy draw from the one queue, so a test has to queue STDA images and trace blocks
// in the order in which its calls will ask for them.
struct Script {
    std::deque<ScriptedCopy> copies;
    std::vector<ULONG> blockAddresses; // where each trace block was delivered, 16:16
    ArmedTraceFault faults[TRACE_ENTRY_COUNT];
    TraceBufferOwner owner;          // what the buffer query reports
    FileProtection bufferProtection; // what TraceBufferProtection reports
    APIRET16 bufferProtectionCode;   // with this code
};

constexpr FileProtection OWNER_ONLY = {FILE_PROTECTION_OWNER, 0};

Script script = {{}, {}, {}, {TRACE_OWNER_UNKNOWN, ""}, OWNER_ONLY, 0};

} // namespace

// The bytes are copied, so the caller may reuse its buffer at once. The size is not checked here:
// an image longer than the length asked for fails at delivery, in TraceCopy.
void ScriptStdaCopy(const UCHAR* stda, ULONG size, bool interruptAfter)
{
    script.copies.push_back(
        ScriptedCopy{std::vector<UCHAR>(stda, stda + size), interruptAfter, false});
}

void ScriptTraceBlock(const UCHAR* block, ULONG size, bool interruptAfter)
{
    script.copies.push_back(
        ScriptedCopy{std::vector<UCHAR>(block, block + size), interruptAfter, false});
}

void ScriptNoTraceBuffer()
{
    script.copies.push_back(ScriptedCopy{std::vector<UCHAR>(), false, true});
}

void ScriptTraceBufferOwner(ULONG uid, const char* name)
{
    script.owner.uid = uid;
    snprintf(script.owner.name, sizeof script.owner.name, "%s", name);
}

// Each entry holds one fault: arming it again replaces the earlier one, and n = 0 disarms it.
void FailNthTraceCall(TraceEntry entry, ULONG n, APIRET16 code)
{
    script.faults[entry] = ArmedTraceFault{n, code};
}

void ScriptTraceBufferProtection(const FileProtection& protection, APIRET16 code)
{
    script.bufferProtection = protection;
    script.bufferProtectionCode = code;
}

APIRET16 TraceBufferProtection(FileProtection* protection)
{
    if (script.bufferProtectionCode != 0) {
        return script.bufferProtectionCode;
    }
    *protection = script.bufferProtection;
    return 0;
}

ULONG ScriptedCopiesLeft()
{
    return static_cast<ULONG>(script.copies.size());
}

ULONG ScriptedBlockAddress(ULONG n)
{
    // 0 cannot be mistaken for a delivery, since DosSelToFlat refuses selector 0 and such a block
    // is never recorded.
    return n < script.blockAddresses.size() ? script.blockAddresses[n] : 0;
}

void ResetScriptedFacility()
{
    script.copies.clear();
    script.blockAddresses.clear();
    for (ArmedTraceFault& fault : script.faults) {
        fault = ArmedTraceFault{0, 0};
    }
    ScriptTraceBufferOwner(TRACE_OWNER_UNKNOWN, "");
    script.bufferProtection = OWNER_ONLY;
    script.bufferProtectionCode = 0;
}

bool TakeTraceFault(TraceEntry entry, APIRET16* code)
{
    ArmedTraceFault& fault = script.faults[entry];
    // With n = 2, the first call lowers the count to 1 and passes, the second lowers it to 0 and
    // fails. The test for 0 comes first, so later calls pass without the unsigned count wrapping.
    if (fault.callsLeft == 0 || --fault.callsLeft != 0) {
        return false;
    }
    *code = fault.code;
    return true;
}

APIRET16 TraceEnterSynchronousMode(USHORT, USHORT, USHORT)
{
    APIRET16 injected;
    if (TakeTraceFault(TRACE_ENTRY_ENTER_SYNCHRONOUS, &injected)) {
        return injected;
    }
    return 0;
}

APIRET16 TraceQueryBuffer(TraceBufferOwner* owner)
{
    // Filled in before the fault is looked at, so that an armed refusal still names the owner, as
    // the real query does for a refused user.
    if (owner != nullptr) {
        *owner = script.owner;
    }
    APIRET16 injected;
    if (TakeTraceFault(TRACE_ENTRY_QUERY_BUFFER, &injected)) {
        return injected;
    }
    return 0;
}

// The synchronous copy: the next scripted block at the 16:16 address that the control record
// names.
static APIRET16 DeliverScriptedBlock(TraceControlRecord* control)
{
    if (script.copies.empty()) {
        return SCRIPT_EXHAUSTED;
    }
    ScriptedCopy next = script.copies.front();
    script.copies.pop_front();
    if (next.undefined) {
        control->defined = 0;
        return 0;
    }
    // Selector 0x000F and offset 0x0010 make 0x000F0010, which DosSelToFlat turns into the flat
    // address 0x10010.
    ULONG address = (static_cast<ULONG>(control->selector) << 16) | control->offset;
    UCHAR* destination = static_cast<UCHAR*>(DosSelToFlat(address));
    if (destination == nullptr || next.stda.size() > LOCAL_TRACE_BUFFER_SIZE) {
        return static_cast<APIRET16>(ERROR_INVALID_PARAMETER);
    }
    memcpy(destination, next.stda.data(), next.stda.size());
    script.blockAddresses.push_back(address);
    control->defined = 1;
    // The signal comes last, so that the block, its recorded address and the defined word are
    // complete when a handler runs.
    if (next.interruptAfter) {
        raise(SIGINT);
    }
    return 0;
}

// The scripted facility holds no blocks beyond those of the script.
bool TraceStopBlocksPending()
{
    return false;
}

APIRET16 TraceCopy(ULONG buffer, USHORT length)
{
    APIRET16 injected;
    // An armed failure returns before the queue is touched, so the scripted image is still there
    // for the next call.
    if (TakeTraceFault(TRACE_ENTRY_COPY, &injected)) {
        return injected;
    }
    UCHAR* destination = static_cast<UCHAR*>(DosSelToFlat(buffer));
    if (destination == nullptr) {
        return static_cast<APIRET16>(ERROR_INVALID_PARAMETER);
    }
    // A length of 0 asks for a synchronous copy: the address is then that of a control record, not
    // of the area to fill.
    if (length == 0) {
        return DeliverScriptedBlock(reinterpret_cast<TraceControlRecord*>(destination));
    }
    if (script.copies.empty()) {
        return SCRIPT_EXHAUSTED;
    }
    ScriptedCopy next = script.copies.front();
    script.copies.pop_front();
    if (next.stda.size() > length) {
        return TRACE_BUFFER_TOO_SMALL;
    }
    memcpy(destination, next.stda.data(), next.stda.size());
    if (next.interruptAfter) {
        raise(SIGINT);
    }
    // Checked only after the copy and the signal, so an unsound image is already in the caller's
    // buffer when the code reports it.
    if (!IsStdaSound(destination, length)) {
        return TRACE_INVALID_DATA;
    }
    return 0;
}
