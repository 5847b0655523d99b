// The timeline of kernel page events in --json (kerneltimeline.h).
#include "tools/kelfmt/kerneltimeline.h"

#include "tools/kelfmt/escape.h"
#include "tools/kelfmt/formatrun.h"
#include "tools/kelfmt/jsonoutput.h"
#include "tools/kelfmt/kernelformat.h"
#include "tools/kelfmt/kernelpayload.h"
#include "tools/kelfmt/outputsink.h"

#include <traceevent/event-parse.h>

#include <cstdio>
#include <cstring>

namespace {

const char SWITCH_NAME[] = "sched:sched_switch";

// Opens an event of phase `phase` on `pid`/`tid` up to its "args" brace; ts is left out of
// metadata (time 0 is not asked for by any viewer).
void BeginEvent(FormatRun& run, const uint8_t* name, size_t nameLength, const char* category,
                char phase, uint32_t pid, uint32_t tid)
{
    OutputSink& out = *run.out;
    PutText(out, run.jsonEventWritten ? ",\n{" : "\n{");
    run.jsonEventWritten = true;
    PutJsonKey(out, "name", true);
    PutJsonString(out, name, nameLength);
    if (category != nullptr) {
        PutJsonKey(out, "cat", false);
        PutJsonText(out, category);
    }
    PutText(out, ",\"ph\":\"");
    PutChar(out, phase);
    PutChar(out, '"');
    PutJsonKey(out, "pid", false);
    PutDecimal(out, pid);
    PutJsonKey(out, "tid", false);
    PutDecimal(out, tid);
}

void PutMetadata(FormatRun& run, const char* what, uint32_t pid, uint32_t tid,
                 const uint8_t* name, size_t nameLength)
{
    OutputSink& out = *run.out;
    BeginEvent(run, reinterpret_cast<const uint8_t*>(what), strlen(what), nullptr, 'M', pid,
               tid);
    PutJsonKey(out, "args", false);
    PutChar(out, '{');
    PutJsonKey(out, "name", true);
    PutJsonString(out, name, nameLength);
    PutText(out, "}}");
}

// Writes the name once per task, and again when it changes; beyond the names kept, always.
void NameOnce(FormatRun& run, std::unordered_map<uint32_t, std::string>& written,
              const char* what, uint32_t pid, uint32_t tid, const uint8_t* name, size_t length)
{
    uint32_t key = what[0] == 'p' ? pid : tid;
    auto found = written.find(key);
    if (found != written.end()) {
        if (found->second.size() == length && memcmp(found->second.data(), name, length) == 0) {
            return;
        }
        found->second.assign(reinterpret_cast<const char*>(name), length);
    } else if (written.size() < TIMELINE_NAMES_MAX) {
        written.emplace(key, std::string(reinterpret_cast<const char*>(name), length));
    }
    PutMetadata(run, what, pid, tid, name, length);
}

// The name of a thread group: its leader's from the names records, else the thread's own.
void NameTask(FormatRun& run, uint32_t pid, uint32_t tid, const uint8_t* comm, size_t length)
{
    KernelTimeline& timeline = run.timeline;
    NameOnce(run, timeline.threadNames, "thread_name", pid, tid, comm, length);
    const uint8_t* processName = comm;
    size_t processLength = length;
    if (pid != tid) {
        const KernelNameSlot* leader = FindKernelName(run.kernelPages.names, pid);
        if (leader == nullptr || leader->nameLength == NO_KERNEL_NAME) {
            // Until the leader's name is known, the process is named by this thread.
            if (timeline.processNames.count(pid) != 0) {
                return;
            }
        } else {
            processName = reinterpret_cast<const uint8_t*>(leader->name);
            processLength = leader->nameLength;
        }
    }
    NameOnce(run, timeline.processNames, "process_name", pid, tid, processName, processLength);
}

TimelineLane* LaneOf(FormatRun& run, uint16_t cpu)
{
    std::vector<TimelineLane>& lanes = run.timeline.lanes;
    if (cpu >= lanes.size()) {
        lanes.resize(static_cast<size_t>(cpu) + 1, TimelineLane{});
    }
    return &lanes[cpu];
}

void NameLane(FormatRun& run, TimelineLane& lane, uint16_t cpu)
{
    if (!run.timeline.processNamed) {
        const char cpus[] = "CPUs";
        PutMetadata(run, "process_name", TIMELINE_LANE_PID, TIMELINE_LANE_PID,
                    reinterpret_cast<const uint8_t*>(cpus), sizeof cpus - 1);
        run.timeline.processNamed = true;
    }
    if (!lane.named) {
        char name[16];
        int length = snprintf(name, sizeof name, "CPU %u", cpu);
        uint32_t tid = TIMELINE_LANE_PID + 1 + cpu;
        PutMetadata(run, "thread_name", TIMELINE_LANE_PID, tid,
                    reinterpret_cast<const uint8_t*>(name), static_cast<size_t>(length));
        // Lanes in the order of their CPUs.
        OutputSink& out = *run.out;
        BeginEvent(run, reinterpret_cast<const uint8_t*>("thread_sort_index"), 17, nullptr, 'M',
                   TIMELINE_LANE_PID, tid);
        PutText(out, ",\"args\":{\"sort_index\":");
        PutDecimal(out, cpu);
        PutText(out, "}}");
        lane.named = true;
    }
}

// Where the field lies, when it is within `maxSize` bytes and of at least `minSize`.
bool FindField(struct tep_event* event, const char* name, uint32_t minSize, uint32_t maxSize,
               uint32_t* offset, uint32_t* size)
{
    struct tep_format_field* field = tep_find_field(event, name);
    if (field == nullptr || field->offset < 0 || field->size < static_cast<int>(minSize) ||
        field->size > static_cast<int>(maxSize) || field->offset > 65536) {
        return false;
    }
    *offset = static_cast<uint32_t>(field->offset);
    *size = static_cast<uint32_t>(field->size);
    return true;
}

// The sched_switch fields of `format`, looked up once for each format met.
const SwitchFields* SwitchFieldsOf(FormatRun& run, const KernelFormat* format)
{
    SwitchFields& fields = run.timeline.switchFields;
    if (fields.format != format) {
        fields = SwitchFields{};
        fields.format = format;
        fields.usable = format->event != nullptr && format->fullName == SWITCH_NAME &&
                        FindField(format->event, "prev_comm", 1, 16, &fields.prevCommOffset,
                                  &fields.prevCommSize) &&
                        FindField(format->event, "prev_pid", 4, 4, &fields.prevPidOffset,
                                  &fields.prevPidSize) &&
                        FindField(format->event, "next_comm", 1, 16, &fields.nextCommOffset,
                                  &fields.nextCommSize) &&
                        FindField(format->event, "next_pid", 4, 4, &fields.nextPidOffset,
                                  &fields.nextPidSize);
    }
    return fields.usable ? &fields : nullptr;
}

uint32_t ReadWord(const uint8_t* at, bool bigEndian)
{
    return bigEndian ? static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
                           static_cast<uint32_t>(at[2]) << 8 | at[3]
                     : static_cast<uint32_t>(at[3]) << 24 | static_cast<uint32_t>(at[2]) << 16 |
                           static_cast<uint32_t>(at[1]) << 8 | at[0];
}

// A task name field: up to its first zero byte.
uint8_t CommLength(const uint8_t* at, uint32_t size)
{
    const void* end = memchr(at, 0, size);
    return static_cast<uint8_t>(end != nullptr ? static_cast<const uint8_t*>(end) - at : size);
}

// Viewers read ts and dur as doubles, and find the end of a slice as ts + dur: at times since
// 1970 a double holds a quarter of a microsecond, so three decimals would make a slice end past
// the beginning of the next. The times of slices are rounded down to the finest grid of binary
// fractions of a microsecond (at most 1/1024) that a double holds at their size: then ts, dur
// and ts + dur are exact, and a slice ends where the next begins. In 1/1024 microseconds:
uint64_t SliceTime(uint64_t time)
{
    unsigned __int128 units = static_cast<unsigned __int128>(time) * 1024 / 1000;
    if (units == 0) {
        return 0;
    }
    uint64_t whole = static_cast<uint64_t>(units >> 10);
    // Bits of the whole microseconds; of the 53 a double has, the rest may be fraction.
    int bits = whole == 0 ? 0 : 64 - __builtin_clzll(whole);
    int fraction = bits >= 53 ? 0 : (53 - bits < 10 ? 53 - bits : 10);
    uint64_t step = uint64_t{1} << (10 - fraction);
    return static_cast<uint64_t>(units) / step * step;
}

// The decimal fractions of k/1024 microseconds, exactly: k * 5^10 / 10^10, as "." and its
// digits without trailing zeros ("" for 0). Made once: a slice time's fraction is one of them.
struct SliceFractions {
    char text[1024][12];
    uint8_t length[1024];
};

SliceFractions MakeSliceFractions()
{
    SliceFractions fractions{};
    for (uint32_t k = 0; k < 1024; k++) {
        uint64_t fraction = uint64_t{k} * 9765625;
        if (fraction == 0) {
            continue;
        }
        char* digits = fractions.text[k];
        digits[0] = '.';
        int length = 11;
        for (int i = 10; i >= 1; i--) {
            digits[i] = static_cast<char>('0' + fraction % 10);
            fraction /= 10;
        }
        while (digits[length - 1] == '0') {
            length--;
        }
        fractions.length[k] = static_cast<uint8_t>(length);
    }
    return fractions;
}

const SliceFractions SLICE_FRACTIONS = MakeSliceFractions();

// A slice time as decimal microseconds, exactly.
void PutSliceTime(OutputSink& out, uint64_t units)
{
    PutDecimal(out, units >> 10);
    uint32_t k = static_cast<uint32_t>(units & 1023);
    PutBytes(out, SLICE_FRACTIONS.text[k], SLICE_FRACTIONS.length[k]);
}

// What follows a slice's name, the same for every slice of the lane: as BeginEvent writes it.
void MakeSliceHead(TimelineLane& lane, uint16_t cpu)
{
    int length = snprintf(lane.sliceHead, sizeof lane.sliceHead,
                          ",\"cat\":\"sched\",\"ph\":\"X\",\"pid\":%u,\"tid\":%u",
                          TIMELINE_LANE_PID, TIMELINE_LANE_PID + 1 + cpu);
    lane.sliceHeadLength = static_cast<uint8_t>(length);
}

void PutSlice(FormatRun& run, TimelineLane& lane, uint16_t cpu, uint64_t end)
{
    OutputSink& out = *run.out;
    if (lane.sliceHeadLength == 0) {
        MakeSliceHead(lane, cpu);
    }
    PutText(out, run.jsonEventWritten ? ",\n{" : "\n{");
    run.jsonEventWritten = true;
    PutJsonKey(out, "name", true);
    PutJsonString(out, reinterpret_cast<const uint8_t*>(lane.comm), lane.commLength);
    PutBytes(out, lane.sliceHead, lane.sliceHeadLength);
    uint64_t start = SliceTime(lane.since);
    PutJsonKey(out, "ts", false);
    PutSliceTime(out, start);
    PutJsonKey(out, "dur", false);
    PutSliceTime(out, SliceTime(end) - start);
    // Only the task's pid: speedscope names a frame by its name and arguments together.
    PutJsonKey(out, "args", false);
    PutChar(out, '{');
    PutJsonKey(out, "tid", true);
    PutDecimal(out, lane.tid);
    PutText(out, "}}");
}

// A sched_switch: the stretch of the task it switches from ends, that of the next begins.
// False when the event's data does not hold the fields.
bool TakeSwitch(FormatRun& run, const KernelEvent& kernel, const SwitchFields& fields,
                const uint8_t* data, uint32_t size)
{
    if (fields.prevCommOffset + fields.prevCommSize > size ||
        fields.prevPidOffset + 4 > size || fields.nextCommOffset + fields.nextCommSize > size ||
        fields.nextPidOffset + 4 > size) {
        return false;
    }
    bool bigEndian = fields.format->bigEndian;
    TimelineLane& lane = *LaneOf(run, kernel.cpu);
    NameLane(run, lane, kernel.cpu);
    uint32_t prevTid = ReadWord(data + fields.prevPidOffset, bigEndian);
    const uint8_t* prevComm = data + fields.prevCommOffset;
    uint8_t prevLength = CommLength(prevComm, fields.prevCommSize);
    // The stretch before the first switch of a CPU has no known beginning and is left out, as
    // is one that would begin before the slice written last (events out of order), and one
    // whose end switches from another task than its beginning switched to: the switches
    // between were lost or not selected.
    uint64_t since = lane.running ? lane.since : kernel.time;
    if (since < lane.slicesEnd || kernel.time < since || prevTid != lane.tid) {
        lane.running = false;
    }
    if (lane.running) {
        // The task's name as the switch gives it: the latest.
        memcpy(lane.comm, prevComm, prevLength);
        lane.commLength = prevLength;
        PutSlice(run, lane, kernel.cpu, kernel.time);
        lane.slicesEnd = kernel.time;
    }
    lane.running = true;
    lane.since = kernel.time;
    lane.tid = ReadWord(data + fields.nextPidOffset, bigEndian);
    const uint8_t* nextComm = data + fields.nextCommOffset;
    lane.commLength = CommLength(nextComm, fields.nextCommSize);
    memcpy(lane.comm, nextComm, lane.commLength);
    return true;
}

} // namespace

void PutKernelTimelineEvent(FormatRun& run, const KernelEvent& kernel,
                            const KernelFormat* format, const KernelNameSlot* slot,
                            const uint8_t* data, uint32_t size, const EventRecord& record)
{
    TimelineLane& lane = *LaneOf(run, kernel.cpu);
    if (kernel.time > lane.lastTime) {
        lane.lastTime = kernel.time;
    }
    // Only a switch is looked up, so that other events between switches keep its fields.
    if (format != nullptr && format->fullName.size() == sizeof SWITCH_NAME - 1 &&
        memcmp(format->fullName.data(), SWITCH_NAME, sizeof SWITCH_NAME - 1) == 0) {
        const SwitchFields* fields = SwitchFieldsOf(run, format);
        if (fields != nullptr && TakeSwitch(run, kernel, *fields, data, size)) {
            return;
        }
    }
    uint32_t tid = kernel.pid;
    uint32_t pid = slot != nullptr && slot->hasTgid ? slot->tgid : tid;
    NameTask(run, pid, tid, kernel.comm, kernel.commLength);
    // The event's own name behind its system's, which goes into "cat".
    const uint8_t* name = kernel.name;
    size_t nameLength = kernel.nameLength;
    const void* colon = memchr(name, ':', nameLength);
    char system[64] = "kernel";
    if (colon != nullptr) {
        size_t systemLength = static_cast<size_t>(static_cast<const uint8_t*>(colon) - name);
        if (systemLength < sizeof system) {
            memcpy(system, name, systemLength);
            system[systemLength] = '\0';
        }
        name += systemLength + 1;
        nameLength -= systemLength + 1;
    }
    OutputSink& out = *run.out;
    BeginEvent(run, name, nameLength, system, 'i', pid, tid);
    PutText(out, ",\"s\":\"t\"");
    PutJsonKey(out, "ts", false);
    PutJsonMicroseconds(out, kernel.time);
    PutJsonKey(out, "args", false);
    PutChar(out, '{');
    PutJsonRecordArgs(out, record);
    PutKernelEventJsonFields(run, kernel);
    if (slot != nullptr && slot->hasTgid) {
        PutJsonKey(out, "tgid", false);
        PutDecimal(out, slot->tgid);
    }
    EndJsonEvent(run);
}

void BreakKernelTimelineLane(FormatRun& run, uint16_t cpu)
{
    LaneOf(run, cpu)->running = false;
}

void EndKernelTimeline(FormatRun& run)
{
    // With --pid the switches in between may not be selected: who ran last is not known.
    if (!run.options->pids.empty()) {
        return;
    }
    std::vector<TimelineLane>& lanes = run.timeline.lanes;
    for (size_t cpu = 0; cpu < lanes.size(); cpu++) {
        TimelineLane& lane = lanes[cpu];
        if (!lane.running || lane.lastTime <= lane.since || lane.since < lane.slicesEnd) {
            continue;
        }
        PutSlice(run, lane, static_cast<uint16_t>(cpu), lane.lastTime);
        lane.running = false;
    }
}
