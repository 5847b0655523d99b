// keltrace kernel as a user runs it: kernel tracepoint events read into the system trace buffer
// while a known workload switches context, the ftrace instance gone afterwards, and each
// failure with its one line and exit status.
#include "tests/support/kerneltracing.h"
#include "tests/support/pingpong.h"
#include "tests/support/runprogram.h"
#include "tests/support/startprogram.h"
#include "tests/tracefacility/buffertest.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sched.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string INSTANCES_DIR = std::string(TRACEFS_DIR) + "/instances";

// One event of a kernel page, taken apart as a reader of the kernel's ring-buffer layout would.
struct PageEvent {
    uint64_t time;    // the trace clock
    std::string data; // common_type first
};

// A kernel page record's payload, taken apart: its fixed part, the page header, the events.
struct KernelPage {
    bool sound;         // the header, the commit word and every event length fit exactly
    uint16_t cpu;
    uint16_t flags;
    uint32_t pageSize;
    uint64_t timestamp; // the page header's, in the trace clock
    bool missed;        // commit word bit 31
    bool missedStored;  // bit 30: the count lies behind the committed bytes
    uint64_t missedCount;
    std::vector<PageEvent> events;
};

uint64_t ReadLong(const char* at, size_t longSize)
{
    uint64_t value = 0;
    memcpy(&value, at, longSize); // little-endian
    return value;
}

KernelPage DecodePagePayload(const std::string& payload, size_t longSize)
{
    KernelPage page{false, 0, 0, 0, 0, false, false, 0, {}};
    if (payload.size() < 8 + 8 + longSize) {
        return page;
    }
    memcpy(&page.cpu, payload.data(), 2);
    memcpy(&page.flags, payload.data() + 2, 2);
    memcpy(&page.pageSize, payload.data() + 4, 4);
    const char* bytes = payload.data() + 8;
    size_t size = payload.size() - 8;
    memcpy(&page.timestamp, bytes, 8);
    uint64_t commit = ReadLong(bytes + 8, longSize);
    size_t committed = commit & ((1u << 30) - 1);
    page.missed = (commit & (1u << 31)) != 0;
    page.missedStored = page.missed && (commit & (1u << 30)) != 0;
    size_t header = 8 + longSize;
    size_t end = header + committed;
    // The record holds the header, the committed bytes and the stored count: no more, no less.
    if (end + (page.missedStored ? longSize : 0) != size || size > page.pageSize) {
        return page;
    }
    if (page.missedStored) {
        page.missedCount = ReadLong(bytes + end, longSize);
    }
    uint64_t time = page.timestamp;
    for (size_t at = header; at < end;) {
        if (at + 4 > end) {
            return page;
        }
        uint32_t word = 0;
        memcpy(&word, bytes + at, 4);
        uint32_t type = word & 31;
        uint64_t delta = word >> 5;
        uint32_t next = 0;
        if ((type == 0 || type >= 29) && at + 8 <= end) {
            memcpy(&next, bytes + at + 4, 4);
        } else if (type == 0 || type >= 29) {
            return page;
        }
        size_t length = 0;
        if (type == 29) { // padding: the rest of the page when its delta is 0
            if (delta == 0) {
                break;
            }
            length = 4 + next;
            time += delta;
        } else if (type == 30) { // time extend
            length = 8;
            time += (static_cast<uint64_t>(next) << 27) + delta;
        } else if (type == 31) { // absolute time stamp
            length = 8;
            time = (static_cast<uint64_t>(next) << 27) + delta;
        } else {
            size_t dataAt = type == 0 ? at + 8 : at + 4;
            size_t dataLength = type == 0 ? ((next - 4 + 3) & ~3u) : type * 4;
            if (type == 0 && next < 4) {
                return page;
            }
            length = dataAt - at + dataLength;
            if (length > end - at) {
                return page;
            }
            time += delta;
            page.events.push_back(PageEvent{time, std::string(bytes + dataAt, dataLength)});
        }
        if (length > end - at) {
            return page;
        }
        at += length;
    }
    page.sound = true;
    return page;
}

// The "PID COMM" (or "PID TGID") lines of a names record's payload, by pid.
void TakeNameLines(const std::string& payload, std::map<uint32_t, std::string>& names)
{
    size_t at = 4;
    while (at < payload.size()) {
        size_t end = payload.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "every line ends in a line feed";
        std::string line = payload.substr(at, end - at);
        size_t space = line.find(' ');
        ASSERT_NE(space, std::string::npos) << line;
        names[static_cast<uint32_t>(atol(line.c_str()))] = line.substr(space + 1);
        at = end + 1;
    }
}

// A kernel event format record's payload: long size, flags, system, the format text.
struct KernelFormat {
    bool sound;
    uint8_t longSize;
    std::string system;
    std::string text;
};

KernelFormat DecodeFormatPayload(const std::string& payload)
{
    KernelFormat format{false, 0, "", ""};
    uint16_t systemLength = 0;
    if (payload.size() < 4) {
        return format;
    }
    format.longSize = static_cast<uint8_t>(payload[0]);
    memcpy(&systemLength, payload.data() + 2, 2);
    if (payload.size() < 4u + systemLength) {
        return format;
    }
    format.system = payload.substr(4, systemLength);
    format.text = payload.substr(4u + systemLength);
    format.sound = true;
    return format;
}

// The offset of the field `name` that the format text gives ("field:TYPE NAME;\toffset:N;" or,
// for an array, "field:TYPE NAME[M];\toffset:N;"), or -1.
int FieldOffset(const std::string& format, const std::string& name)
{
    for (const std::string& form : {" " + name + ";", " " + name + "["}) {
        size_t at = format.find(form);
        size_t offset = at == std::string::npos ? at : format.find(";\toffset:", at);
        if (offset != std::string::npos) {
            return atoi(format.c_str() + offset + 9);
        }
    }
    return -1;
}

uint64_t WallNanoseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// The ftrace instances whose names begin with "keltrace-".
std::vector<std::string> KeltraceInstances()
{
    std::vector<std::string> names;
    DIR* directory = opendir(INSTANCES_DIR.c_str());
    if (directory == nullptr) {
        return names;
    }
    while (struct dirent* entry = readdir(directory)) {
        if (strncmp(entry->d_name, "keltrace-", 9) == 0) {
            names.push_back(entry->d_name);
        }
    }
    closedir(directory);
    return names;
}

// Whether the instance `name` (keltrace-PID) outlived its process: a run removes its own
// before it ends, so such an instance was left behind.
bool IsLeftBehind(const std::string& name)
{
    long pid = atol(name.c_str() + 9);
    return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool InstanceExists(pid_t pid)
{
    std::string path = INSTANCES_DIR + "/keltrace-" + std::to_string(pid);
    return access(path.c_str(), F_OK) == 0;
}

// "keltrace: read N events, wrote W records, kernel lost L events": W, or -1 when the line is
// not that.
long long WrittenInSummary(const std::string& line, unsigned long long* read,
                           unsigned long long* lost)
{
    unsigned long long written = 0;
    if (sscanf(line.c_str(), "keltrace: read %llu events, wrote %llu records, kernel lost %llu "
                             "events", read, &written, lost) != 3) {
        return -1;
    }
    return static_cast<long long>(written);
}

// The tests that need root and tracefs skip without them (under CI as root they fail).
class KeltraceKernel : public SystemTraceBufferTest {
protected:
    void SetUp() override
    {
        SystemTraceBufferTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        REQUIRE_KERNEL_TRACING();
    }
};

TEST_F(KeltraceKernel, RecordsContextSwitchesWithWallClockTimes)
{
    ASSERT_EQ(RunProgram(StagedProgram("keltrace"), {"on"}).exitStatus, 0);
    uint64_t windowStart = WallNanoseconds();
    StartedProgram keltrace;
    StartProgram(keltrace, StagedProgram("keltrace"),
                 {"kernel", "-e", "sched:sched_switch", "--seconds", "1"});
    ASSERT_EQ(ReadLine(keltrace), "keltrace: reading kernel events sched:sched_switch");
    EXPECT_TRUE(InstanceExists(keltrace.pid));
    pid_t keltracePid = keltrace.pid;

    // Copies the area over and over, as the spooler does, so that few records are overwritten;
    // the copies are decoded afterwards, so that copying keeps pace with a busy machine.
    std::vector<std::vector<uint8_t>> copies;
    uint64_t overwritten = 0;
    std::atomic<bool> finished{false};
    std::thread copier([&]() {
        FacilityAttachment copying{};
        std::vector<uint8_t> copy(FACILITY_DEFAULT_STDA_SIZE);
        bool last = false;
        while (!last) {
            last = finished.load();
            FacilityResult result = CopyTraceArea(copying, copy.data(), copy.size());
            EXPECT_EQ(result, FACILITY_OK);
            if (result != FACILITY_OK) {
                break;
            }
            StdaHeader header = HeaderOf(copy);
            overwritten += header.overwritten;
            if (header.firstSequence != header.nextSequence) {
                copies.push_back(copy);
            }
        }
        DetachTraceBuffer(copying);
    });
    pid_t child = PingPong(3000);
    EXPECT_GT(child, 0) << "the ping-pong ran";
    std::string rest;
    int status = FinishProgram(keltrace, &rest);
    finished = true;
    copier.join();
    uint64_t windowEnd = WallNanoseconds();
    std::vector<DecodedRecord> records;
    for (const std::vector<uint8_t>& copy : copies) {
        for (const DecodedRecord& record : DecodeStda(copy)) {
            records.push_back(record);
        }
    }

    EXPECT_EQ(status, 0) << rest;
    unsigned long long read = 0;
    unsigned long long lost = 0;
    long long written = WrittenInSummary(rest.substr(0, rest.find('\n')), &read, &lost);
    ASSERT_GE(written, 0) << rest;
    EXPECT_EQ(rest.find('\n'), rest.size() - 1) << "one line at the end: " << rest;
    EXPECT_GE(read, 6000u) << "the ping-pong alone switches 6000 times";
    EXPECT_LT(static_cast<uint64_t>(written), read) << "a record holds a page of events";
    EXPECT_EQ(static_cast<uint64_t>(written), Status().recordsWritten);
    EXPECT_EQ(records.size() + overwritten, static_cast<uint64_t>(written));
    if (overwritten == 0) {
        EXPECT_TRUE(AreSequencesConsecutive(records));
    }
    EXPECT_FALSE(InstanceExists(keltracePid)) << "the instance is removed at the end";

    // Walked in the order written: what a page needs comes before it, each CPU's events come
    // in time order, and a read mark is never passed by an event of an earlier time.
    uint64_t eventsInPages = 0;
    uint64_t pagesRead = 0;
    uint64_t lossCounted = 0;
    std::map<uint16_t, KernelFormat> formats; // by event id
    std::map<uint32_t, std::string> commands; // the names records' lines, by pid
    std::map<uint16_t, uint64_t> lastTimeOfCpu;
    std::set<uint32_t> pids;
    std::string ownComm;
    std::ifstream("/proc/self/comm") >> ownComm;
    unsigned cpus = std::thread::hardware_concurrency();
    size_t longSize = 0;       // from the page format
    bool clocked = false;
    int64_t wallOffset = 0;    // of the latest clock record
    uint64_t markedUpTo = 0;   // the latest read mark
    uint64_t streamAt = 0;     // bytes of the records before this one
    uint64_t groupAt = 0;      // where the latest page format began
    uint64_t groupBytes = 0;   // its bytes and those of the records right behind it
    bool inGroup = false;
    uint64_t farthest = 0;     // the longest stretch from a page format to a page's end
    uint64_t farthestGroup = 0; // and the bytes of that page format's group
    // Records overwritten before a copy leave gaps in the sequence: behind one, what comes
    // before a page is known again from the next page format on.
    uint64_t expectedSequence = 0;
    bool whole = true;       // no gap so far
    bool groupKnown = false; // a page format seen since the last gap
    for (const DecodedRecord& record : records) {
        if (record.header.sequence != expectedSequence) {
            whole = false;
            groupKnown = false;
        }
        expectedSequence = record.header.sequence + 1;
        uint64_t recordAt = streamAt;
        streamAt += record.header.size;
        uint8_t kind = record.header.kind;
        inGroup = inGroup && kind != RECORD_KIND_KERNEL_PAGE;
        if (inGroup) {
            groupBytes += record.header.size;
        }
        if (kind == RECORD_KIND_LOSS) {
            uint64_t count = 0;
            ASSERT_EQ(record.payload.size(), 8u);
            memcpy(&count, record.payload.data(), 8);
            EXPECT_EQ(record.header.major, 1u);
            EXPECT_LT(record.header.minor, cpus);
            lossCounted += count;
        } else if (kind == RECORD_KIND_KERNEL_FORMAT) {
            KernelFormat format = DecodeFormatPayload(record.payload);
            ASSERT_TRUE(format.sound);
            EXPECT_EQ(format.longSize, sizeof(long));
            EXPECT_EQ(format.system, "sched");
            EXPECT_EQ(format.text.rfind("name: sched_switch\nID: " +
                                            std::to_string(record.header.major) + "\n", 0),
                      0u) << format.text;
            formats[record.header.major] = format;
        } else if (kind == RECORD_KIND_KERNEL_PAGE_FORMAT) {
            ASSERT_GE(record.payload.size(), 4u);
            longSize = static_cast<uint8_t>(record.payload[0]);
            EXPECT_EQ(longSize, sizeof(long));
            EXPECT_EQ(record.payload[1], 0) << "little-endian";
            EXPECT_NE(record.payload.find("field: u64 timestamp;\toffset:0;\tsize:8;"),
                      std::string::npos) << record.payload.substr(4);
            EXPECT_NE(record.payload.find(" commit;\toffset:8;"), std::string::npos);
            groupAt = recordAt;
            groupBytes = record.header.size;
            inGroup = true;
            groupKnown = true;
        } else if (kind == RECORD_KIND_KERNEL_CLOCK) {
            ASSERT_EQ(record.payload.size(), 32u);
            uint64_t traceTime = 0;
            uint64_t wallTime = 0;
            memcpy(&traceTime, record.payload.data(), 8);
            memcpy(&wallTime, record.payload.data() + 8, 8);
            EXPECT_EQ(std::string(record.payload.c_str() + 16), "mono");
            EXPECT_GE(wallTime, windowStart - 1000000000u);
            EXPECT_LE(wallTime, record.header.timestamp);
            wallOffset = static_cast<int64_t>(wallTime - traceTime);
            clocked = true;
        } else if (kind == RECORD_KIND_KERNEL_NAMES) {
            ASSERT_GE(record.payload.size(), 4u);
            uint16_t table = 0;
            memcpy(&table, record.payload.data(), 2);
            if (table == KERNEL_NAMES_COMMANDS) {
                TakeNameLines(record.payload, commands);
            } else {
                EXPECT_EQ(table, KERNEL_NAMES_THREAD_GROUPS);
            }
        } else if (kind == RECORD_KIND_KERNEL_READ_MARK) {
            ASSERT_EQ(record.payload.size(), 8u);
            uint64_t mark = 0;
            memcpy(&mark, record.payload.data(), 8);
            EXPECT_GT(mark, markedUpTo) << "read marks move on";
            markedUpTo = mark;
        } else {
            ASSERT_EQ(kind, RECORD_KIND_KERNEL_PAGE) << "no other kind of record";
            pagesRead++;
            if (whole) {
                ASSERT_NE(longSize, 0u) << "the page format comes before the first page";
                ASSERT_TRUE(clocked) << "and so does a clock";
            }
            if (groupKnown) {
                uint64_t stretch = streamAt - groupAt;
                if (stretch > farthest) {
                    farthest = stretch;
                    farthestGroup = groupBytes;
                }
            }
            KernelPage page = DecodePagePayload(record.payload, longSize != 0 ? longSize : 8);
            ASSERT_TRUE(page.sound) << "page " << pagesRead << ", " << record.payload.size();
            EXPECT_EQ(page.cpu, record.header.minor);
            EXPECT_LT(page.cpu, cpus);
            EXPECT_EQ(page.flags, 0u) << "a page of 4 KB is never cut";
            EXPECT_EQ(page.pageSize, 4096u);
            EXPECT_LE(lastTimeOfCpu[page.cpu], page.timestamp) << "CPU " << page.cpu;
            if (page.missed) {
                EXPECT_GT(lost, 0u) << "a page says events were missed before it";
            }
            for (const PageEvent& event : page.events) {
                eventsInPages++;
                ASSERT_GE(event.data.size(), 8u);
                uint16_t id = 0;
                uint32_t pid = 0;
                memcpy(&id, event.data.data(), 2);
                memcpy(&pid, event.data.data() + 4, 4);
                auto format = formats.find(id);
                if (groupKnown) {
                    ASSERT_NE(format, formats.end()) << "the format of event " << id
                                                     << " comes before its first page";
                }
                if (format != formats.end()) {
                    int prevPid = FieldOffset(format->second.text, "prev_pid");
                    int prevComm = FieldOffset(format->second.text, "prev_comm");
                    ASSERT_GE(prevPid, 8) << format->second.text;
                    ASSERT_GE(prevComm, 8) << format->second.text;
                    ASSERT_GE(event.data.size(), static_cast<size_t>(prevPid) + 4);
                    uint32_t recordedPid = 0;
                    memcpy(&recordedPid, event.data.data() + prevPid, 4);
                    EXPECT_EQ(recordedPid, pid) << "the task switched out is the event's task";
                    if (pid == static_cast<uint32_t>(child)) {
                        EXPECT_EQ(std::string(event.data.c_str() + prevComm), ownComm)
                            << "the child has its parent's name";
                    }
                }
                EXPECT_GE(event.time, lastTimeOfCpu[page.cpu]) << "CPU " << page.cpu;
                lastTimeOfCpu[page.cpu] = event.time;
                EXPECT_GE(event.time, markedUpTo) << "an event behind a read mark of later";
                if (clocked) { // a copy that missed the first records may begin with pages
                    uint64_t wall = event.time + static_cast<uint64_t>(wallOffset);
                    EXPECT_GE(wall, windowStart);
                    EXPECT_LE(wall, record.header.timestamp) << "written after it happened";
                }
                EXPECT_LE(record.header.timestamp, windowEnd);
                pids.insert(pid);
            }
        }
    }
    EXPECT_GT(pagesRead, 0u);
    EXPECT_LT(pagesRead * 20, eventsInPages) << "pages hold many events each";
    EXPECT_EQ(lossCounted, lost);
    // The page format and the rest of its group come again before the page that would end
    // farther than 32768 bytes, or sixteen times the group, from where the group began.
    EXPECT_GT(farthest, 0u);
    EXPECT_LE(farthest, std::max<uint64_t>(32768, 16 * farthestGroup));
    if (overwritten == 0) {
        EXPECT_EQ(eventsInPages, read) << "every event read is in a page";
        EXPECT_EQ(commands.count(static_cast<uint32_t>(child)), 1u)
            << "the names records name the ping-pong child";
        if (commands.count(static_cast<uint32_t>(child)) != 0) {
            EXPECT_EQ(commands[static_cast<uint32_t>(child)], ownComm);
        }
    }
    EXPECT_EQ(pids.count(static_cast<uint32_t>(child)), 1u) << "the ping-pong child switched";
    EXPECT_EQ(pids.count(static_cast<uint32_t>(getpid())), 1u) << "and so did this process";
}

// The same run into a ring of trace blocks that holds all of it, taken by this process as the
// synchronous reader once keltrace has ended: nothing is overwritten, so the counts add up
// exactly, and every block with a page that is not short carries what makes its pages readable.
class KeltraceKernelBlocks : public SynchronousReaderTest {
protected:
    void SetUp() override
    {
        SynchronousReaderTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        REQUIRE_KERNEL_TRACING();
    }
};

TEST_F(KeltraceKernelBlocks, EveryEventReadIsInAPageAndEveryBlockButAShortOneCanBeReadAlone)
{
    ASSERT_NO_FATAL_FAILURE(DefineRing(1024, 100));
    ASSERT_NO_FATAL_FAILURE(Register());
    // Only this process and what it forks: the ring is to hold the whole run also on a machine
    // busy with other work.
    StartedProgram keltrace;
    StartProgram(keltrace, StagedProgram("keltrace"),
                 {"kernel", "-e", "sched:sched_switch", "-P", std::to_string(getpid()),
                  "--follow-forks", "--seconds", "1"});
    ASSERT_EQ(ReadLine(keltrace), "keltrace: reading kernel events sched:sched_switch");
    pid_t child = PingPong(2000);
    EXPECT_GT(child, 0);
    std::string rest;
    ASSERT_EQ(FinishProgram(keltrace, &rest), 0) << rest;
    unsigned long long read = 0;
    unsigned long long lost = 0;
    long long written = WrittenInSummary(rest, &read, &lost);
    ASSERT_GT(written, 0) << rest;

    std::vector<std::vector<DecodedRecord>> blocks;
    uint64_t taken = 0;
    while (Status().recordsInBlocks != 0 && blocks.size() < 2048) {
        std::vector<uint8_t> block = TakeBlock(true);
        ASSERT_FALSE(block.empty());
        blocks.push_back(DecodeBlock(block));
        taken += blocks.back().size();
    }
    ASSERT_EQ(Status().recordsDropped, 0u) << "the ring holds the whole run";
    EXPECT_EQ(taken, static_cast<uint64_t>(written));

    uint64_t sequence = 0;
    uint64_t eventsInPages = 0;
    uint64_t lossCounted = 0;
    uint64_t pages = 0;
    std::set<uint16_t> formats;
    std::map<uint32_t, std::string> commands;
    std::string ownComm;
    std::ifstream("/proc/self/comm") >> ownComm;
    uint64_t groupBytes = 0; // the latest group: its page format and the records right behind
    bool inGroup = false;
    for (size_t b = 0; b < blocks.size(); b++) {
        // What the block holds, wherever in it: a reader of the block alone takes it all in
        // before it shows a page.
        bool pageFormat = false;
        bool clock = false;
        std::set<uint16_t> blockFormats;
        std::set<uint16_t> pageTypes;
        std::set<uint32_t> pagePids;
        std::map<uint32_t, std::string> blockCommands;
        bool childNamedBefore = commands.count(static_cast<uint32_t>(child)) != 0;
        uint64_t share = 16 * groupBytes; // of the group before
        size_t bytes = 0;
        for (const DecodedRecord& record : blocks[b]) {
            EXPECT_EQ(record.header.sequence, sequence++);
            bytes += record.header.size;
            inGroup = inGroup && record.header.kind != RECORD_KIND_KERNEL_PAGE;
            groupBytes += inGroup ? record.header.size : 0;
            switch (record.header.kind) {
            case RECORD_KIND_KERNEL_PAGE_FORMAT:
                EXPECT_FALSE(pageFormat) << "block " << b << ": one group in a block is enough";
                pageFormat = true;
                inGroup = true;
                groupBytes = record.header.size;
                break;
            case RECORD_KIND_KERNEL_CLOCK:
                clock = true;
                break;
            case RECORD_KIND_KERNEL_FORMAT:
                formats.insert(record.header.major);
                blockFormats.insert(record.header.major);
                break;
            case RECORD_KIND_KERNEL_NAMES: {
                uint16_t table = 0;
                memcpy(&table, record.payload.data(), 2);
                if (table == KERNEL_NAMES_COMMANDS) {
                    TakeNameLines(record.payload, commands);
                    TakeNameLines(record.payload, blockCommands);
                }
                break;
            }
            case RECORD_KIND_LOSS: {
                uint64_t count = 0;
                memcpy(&count, record.payload.data(), 8);
                lossCounted += count;
                break;
            }
            case RECORD_KIND_KERNEL_PAGE: {
                pages++;
                KernelPage page = DecodePagePayload(record.payload, sizeof(long));
                ASSERT_TRUE(page.sound);
                for (const PageEvent& event : page.events) {
                    uint16_t id = 0;
                    uint32_t pid = 0;
                    memcpy(&id, event.data.data(), 2);
                    memcpy(&pid, event.data.data() + 4, 4);
                    EXPECT_EQ(formats.count(id), 1u) << "its format came before its page";
                    pageTypes.insert(id);
                    pagePids.insert(pid);
                    eventsInPages++;
                }
                break;
            }
            default:
                EXPECT_EQ(record.header.kind, RECORD_KIND_KERNEL_READ_MARK)
                    << static_cast<int>(record.header.kind);
            }
        }
        // A group comes in every block that holds a page once sixteen times the group before
        // followed it (so that groups stay a small part of the trace): every block longer than
        // that and a page has its own page format, clock and formats of its pages' events.
        if (!pageTypes.empty() && bytes > share + 8192) {
            SCOPED_TRACE("block " + std::to_string(b) + " of " + std::to_string(blocks.size()));
            EXPECT_TRUE(pageFormat);
            EXPECT_TRUE(clock);
            for (uint16_t id : pageTypes) {
                EXPECT_EQ(blockFormats.count(id), 1u) << "the format of event " << id;
            }
            // And the names of its pages' processes: the ping-pong child's, once the kernel's
            // table has named it (it switches all the time, so the table keeps it).
            if (childNamedBefore && pagePids.count(static_cast<uint32_t>(child)) != 0) {
                EXPECT_EQ(blockCommands.count(static_cast<uint32_t>(child)), 1u)
                    << "the block names the ping-pong child";
            }
        }
    }
    EXPECT_GT(pages, 0u);
    EXPECT_EQ(eventsInPages, read) << "every event read is in a page";
    EXPECT_EQ(lossCounted, lost);
    EXPECT_GE(read + lost, 4000u) << "the ping-pong alone switched 4000 times";
    ASSERT_EQ(commands.count(static_cast<uint32_t>(child)), 1u)
        << "the names records name the ping-pong child";
    EXPECT_EQ(commands[static_cast<uint32_t>(child)], ownComm);
}

// SIGTERM, SIGHUP (the terminal gone) and SIGINT each end the run in order: the last line,
// exit 0, and the instance removed.
TEST_F(KeltraceKernel, StopSignalsEndTheRunAndRemoveTheInstance)
{
    ASSERT_EQ(RunProgram(StagedProgram("keltrace"), {"on"}).exitStatus, 0);
    for (int signalNumber : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(signalNumber));
        StartedProgram keltrace;
        StartProgram(keltrace, StagedProgram("keltrace"), {"kernel", "-e", "sched"});
        ASSERT_EQ(ReadLine(keltrace), "keltrace: reading kernel events sched");
        pid_t keltracePid = keltrace.pid;
        EXPECT_TRUE(InstanceExists(keltracePid));
        ASSERT_EQ(kill(keltrace.pid, signalNumber), 0);
        std::string rest;
        EXPECT_EQ(FinishProgram(keltrace, &rest), 0) << rest;
        unsigned long long read = 0;
        unsigned long long lost = 0;
        EXPECT_GE(WrittenInSummary(rest, &read, &lost), 0) << rest;
        EXPECT_FALSE(InstanceExists(keltracePid));
    }
}

// How many per-CPU stats files of an instance process `pid` holds open.
int OpenStatsFiles(pid_t pid)
{
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (struct dirent* entry = readdir(dir)) {
        char target[512];
        std::string link = fds + "/" + entry->d_name;
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0) {
            target[length] = '\0';
            std::string path(target);
            count += path.find("/per_cpu/cpu") != std::string::npos &&
                     path.size() > 6 && path.compare(path.size() - 6, 6, "/stats") == 0;
        }
    }
    closedir(dir);
    return count;
}

// Events that the kernel overwrote while the run could not read them are counted from its
// own counters, which the run keeps reading through the files it opened at its first look:
// each look sees the counts of that moment, not those of the first.
TEST_F(KeltraceKernel, EventsOverwrittenWhileTheRunIsStoppedAreCountedAsLost)
{
    ASSERT_EQ(RunProgram(StagedProgram("keltrace"), {"on"}).exitStatus, 0);
    StartedProgram keltrace;
    StartProgram(keltrace, StagedProgram("keltrace"),
                 {"kernel", "-b", "8", "-e", "sched:sched_switch"});
    std::string line = ReadLine(keltrace);
    if (line.rfind("keltrace: each CPU's ring buffer holds ", 0) == 0) {
        line = ReadLine(keltrace); // the kernel rounded the size up to its pages
    }
    ASSERT_EQ(line, "keltrace: reading kernel events sched:sched_switch");
    pid_t keltracePid = keltrace.pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (OpenStatsFiles(keltracePid) <= 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the counters were never read";
        sched_yield();
    }
    // Stopped, the readers leave the small ring buffers to the kernel, which overwrites them.
    ASSERT_EQ(kill(keltracePid, SIGSTOP), 0);
    constexpr int roundTrips = 5000;
    pid_t child = PingPong(roundTrips);
    bool resumed = kill(keltracePid, SIGCONT) == 0;
    ASSERT_GT(child, 0);
    ASSERT_TRUE(resumed);
    ASSERT_EQ(kill(keltracePid, SIGTERM), 0);
    std::string rest;
    EXPECT_EQ(FinishProgram(keltrace, &rest), 0) << rest;
    unsigned long long read = 0;
    unsigned long long lost = 0;
    ASSERT_GE(WrittenInSummary(rest, &read, &lost), 0) << rest;
    EXPECT_GT(lost, 0u) << "the overwritten events were not counted: " << rest;
    EXPECT_GE(read + lost, 2u * roundTrips) << rest;
    EXPECT_FALSE(InstanceExists(keltracePid)) << "the instance is removed at the end";
}

// Records that the buffer refuses, once it was removed under the run, are counted in the last
// line; the run ends with the reason of the first refusal, exit 1, and the instance removed.
TEST_F(KeltraceKernel, RecordsRefusedByARemovedBufferAreCountedAndTheRunFails)
{
    ASSERT_EQ(RunProgram(StagedProgram("keltrace"), {"on"}).exitStatus, 0);
    StartedProgram keltrace;
    StartProgram(keltrace, StagedProgram("keltrace"), {"kernel", "-e", "sched:sched_switch"});
    ASSERT_EQ(ReadLine(keltrace), "keltrace: reading kernel events sched:sched_switch");
    pid_t keltracePid = keltrace.pid;
    ASSERT_EQ(RunProgram(StagedProgram("keltrace"), {"off"}).exitStatus, 0);
    // Switches after the removal, which the run reads at the latest in its last pass.
    EXPECT_GT(PingPong(200), 0);
    ASSERT_EQ(kill(keltrace.pid, SIGTERM), 0);
    std::string rest;
    EXPECT_EQ(FinishProgram(keltrace, &rest), 1) << rest;

    unsigned long long read = 0;
    unsigned long long written = 0;
    unsigned long long lost = 0;
    unsigned long long refused = 0;
    int consumed = 0;
    ASSERT_EQ(sscanf(rest.c_str(), "keltrace: read %llu events, wrote %llu records, kernel lost "
                                   "%llu events, could not write %llu records\n%n",
                     &read, &written, &lost, &refused, &consumed), 4) << rest;
    EXPECT_GT(refused, 0u);
    EXPECT_GE(read + lost, 400u) << "the ping-pong switched 400 times";
    EXPECT_EQ(rest.substr(static_cast<size_t>(consumed)),
              "keltrace: cannot write kernel records: no system trace buffer is defined\n");
    EXPECT_FALSE(InstanceExists(keltracePid)) << "the instance is removed at the end";
}

// Ftrace instances made by the test under chosen names, removed when it ends, also when it
// fails.
struct PlantedInstances {
    std::vector<std::string> names;
    PlantedInstances() = default;
    PlantedInstances(const PlantedInstances&) = delete;
    PlantedInstances& operator=(const PlantedInstances&) = delete;
    ~PlantedInstances()
    {
        for (const std::string& name : names) {
            rmdir((std::string(INSTANCES_DIR) + "/" + name).c_str());
        }
    }
};

bool NamedInstanceExists(const std::string& name)
{
    return access((std::string(INSTANCES_DIR) + "/" + name).c_str(), F_OK) == 0;
}

// The pid of a child that has ended and been reaped: a process that is gone.
pid_t PidOfAGoneProcess()
{
    pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

// A run killed by SIGKILL leaves its instance (nothing can remove it then); the next run
// removes it and every keltrace-PID instance whose process is gone, and leaves alone the
// instance of a live pid and every name not of keltrace's own form.
TEST_F(KeltraceKernel, ARunRemovesTheInstancesOfRunsWhoseProcessIsGone)
{
    ASSERT_EQ(RunProgram(StagedProgram("keltrace"), {"on"}).exitStatus, 0);
    PlantedInstances planted;
    StartedProgram killed;
    StartProgram(killed, StagedProgram("keltrace"), {"kernel", "-e", "sched:sched_switch"});
    ASSERT_EQ(ReadLine(killed), "keltrace: reading kernel events sched:sched_switch");
    std::string killedName = "keltrace-" + std::to_string(killed.pid);
    planted.names.push_back(killedName);
    ASSERT_EQ(kill(killed.pid, SIGKILL), 0);
    std::string rest;
    EXPECT_EQ(FinishProgram(killed, &rest), 128 + SIGKILL);
    ASSERT_TRUE(NamedInstanceExists(killedName)) << "left by the killed run";

    std::string gone = std::to_string(PidOfAGoneProcess());
    struct InstanceCase {
        std::string name;
        bool removed;
    };
    const InstanceCase cases[] = {
        {killedName, true},
        {"keltrace-" + gone, true},
        {"keltrace-" + std::to_string(getpid()), false}, // alive, though no keltrace
        {"keltrace-" + std::to_string(getppid()), false}, // the test's parent, alive
        {"keltrace-0" + gone, false},                     // not as keltrace writes a pid
        {"keltrace-" + gone + "x", false},
        {"other-keltrace-" + gone, false},
    };
    for (const InstanceCase& c : cases) {
        if (c.name != killedName) {
            ASSERT_EQ(mkdir((std::string(INSTANCES_DIR) + "/" + c.name).c_str(), 0755), 0)
                << c.name << ": " << strerror(errno);
            planted.names.push_back(c.name);
        }
    }
    ProgramResult next = RunProgram(StagedProgram("keltrace"),
                                    {"kernel", "-e", "sched:sched_switch", "--seconds", "0.1"});
    EXPECT_EQ(next.exitStatus, 0) << next.errors;
    EXPECT_EQ(next.errors, "");
    for (const InstanceCase& c : cases) {
        EXPECT_EQ(NamedInstanceExists(c.name), !c.removed) << c.name;
    }
}

// A failure: what is set up, the command line, the user, the line on standard error and the
// exit status.
struct FailureCase {
    const char* what;
    bool defineBuffer;      // keltrace on --group nogroup first
    bool needsRoot;         // the case is about tracefs: skipped without root and tracefs
    bool asNobody;          // run as uid and gid 65534 through setpriv
    std::vector<std::string> arguments;
    std::string errorLine;  // the whole of standard error
    int exitStatus;
};

using KeltraceKernelFailure = SystemTraceBufferTest;

TEST_F(KeltraceKernelFailure, EachFailurePrintsOneLineAndLeavesNoInstance)
{
    const FailureCase cases[] = {
        {"no buffer", false, false, false,
         {"kernel", "-e", "sched:sched_switch", "--seconds", "1"},
         "keltrace: cannot write kernel events: no system trace buffer is defined\n", 1},
        {"malformed name", true, false, false, {"kernel", "-e", "sched:"},
         "keltrace: -e needs SYSTEM:EVENT or SYSTEM, such as sched:sched_switch: 'sched:' (see "
         "'keltrace --help')\n", 2},
        {"no -e", true, false, false, {"kernel", "--seconds", "1"},
         "keltrace: kernel needs at least one -e SYSTEM:EVENT (see 'keltrace --help')\n", 2},
        {"unknown event", true, true, false,
         {"kernel", "-e", "sched:sched_switch", "-e", "sched:no_such_event", "--seconds", "1"},
         "keltrace: no kernel event 'sched:no_such_event', nor one near it (see 'keltrace "
         "list')\n", 2},
        {"unknown system", true, true, false, {"kernel", "-e", "no_such_system"},
         "keltrace: no kernel event or system 'no_such_system', nor one near it (see "
         "'keltrace list')\n", 2},
        {"unprivileged", true, true, true, {"kernel", "-e", "sched:sched_switch"},
         "keltrace: cannot use the kernel's tracing (tracefs): Permission denied\n", 1},
    };
    std::string tracingMissing = PrepareKernelTracing();
    ASSERT_FALSE(!tracingMissing.empty() && SkipIsFailure())
        << "the cases about tracefs cannot run under CI as root: " << tracingMissing;
    bool tracing = tracingMissing.empty();
    for (const FailureCase& failure : cases) {
        SCOPED_TRACE(failure.what);
        if (failure.needsRoot && !tracing) {
            continue;
        }
        if (failure.defineBuffer) {
            ASSERT_EQ(RunProgram(StagedProgram("keltrace"), {"on", "--group", "nogroup"})
                          .exitStatus, 0);
        }
        std::vector<std::string> arguments = failure.arguments;
        std::string program = StagedProgram("keltrace");
        if (failure.asNobody) {
            arguments.insert(arguments.begin(), {"--reuid=65534", "--regid=65534",
                                                 "--clear-groups", program});
            program = "/usr/bin/setpriv";
        }
        // Instances of other keltrace runs on the machine (other tests among them) come and
        // go meanwhile; this run, ended, must have left none.
        std::vector<std::string> before = KeltraceInstances();
        ProgramResult result = RunProgram(program, arguments);
        EXPECT_EQ(result.exitStatus, failure.exitStatus);
        EXPECT_EQ(result.errors, failure.errorLine);
        EXPECT_EQ(result.output, "");
        for (const std::string& name : KeltraceInstances()) {
            if (std::find(before.begin(), before.end(), name) == before.end()) {
                EXPECT_FALSE(IsLeftBehind(name)) << name;
            }
        }
        if (failure.defineBuffer) {
            ASSERT_EQ(RunProgram(StagedProgram("keltrace"), {"off"}).exitStatus, 0);
        }
    }
}

} // namespace
