/*
 * Turns a trace-cmd data file into plain structs through libtracecmd, and separately builds ring
 * buffer pages byte by byte. ReadTraceDat opens the file, copies out its event formats, then has
 * tracecmd_iterate_events call TakeEvent for the records, which append to the ReadBack handed over
 * as callback data. A page is made in a fixed order: NewTestPage, AddTestEvent for each event in
 * time order, and SealTestPage once at the end, since it takes the committed length from the
 * vector's size.
 */
#include "tests/tools/kelfmt/tracedatreadback.h"

#include <sched.h>

extern "C" {
#include <traceevent/event-parse.h>

// The part of libtracecmd's public reading API used here, as trace-cmd/trace-cmd.h declares
// it: that header includes tracefs.h, which a C++ compiler refuses.
struct tracecmd_input;
constexpr int TRACECMD_FL_LOAD_NO_PLUGINS = 1 << 0;
struct tracecmd_input* tracecmd_open(const char* file, int flags);
void tracecmd_close(struct tracecmd_input* handle);
struct tep_handle* tracecmd_get_tep(struct tracecmd_input* handle);
int tracecmd_iterate_events(struct tracecmd_input* handle, cpu_set_t* cpus, int cpu_size,
                            int (*callback)(struct tracecmd_input* handle,
                                            struct tep_record* record, int cpu, void* data),
                            void* callback_data);
}

#include <algorithm>
#include <cstring>

const char* const TEST_HEADER_PAGE =
    "\tfield: u64 timestamp;\toffset:0;\tsize:8;\tsigned:0;\n"
    "\tfield: local_t commit;\toffset:8;\tsize:8;\tsigned:1;\n"
    "\tfield: char overwrite;\toffset:8;\tsize:1;\tsigned:0;\n"
    "\tfield: char data;\toffset:16;\tsize:4080;\tsigned:0;\n";

// The ID and the offsets here must stay in step with the bytes TickData writes.
const char* const TICK_FORMAT =
    "name: tick\n"
    "ID: 1200\n"
    "format:\n"
    "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
    "\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;\n"
    "\tfield:unsigned char common_preempt_count;\toffset:3;\tsize:1;\tsigned:0;\n"
    "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n"
    "\n"
    "\tfield:unsigned int value;\toffset:8;\tsize:4;\tsigned:0;\n"
    "\n"
    "print fmt: \"value=%u\", REC->value\n";

// LeakSanitizer's calls, where the process runs under it: libtracecmd 3.1.6 keeps the name of
// a file's trace clock beyond tracecmd_close, a leak of the library and not of the code under
// test, so what the library allocates while a file is read back is not counted.
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

namespace {

int TakeEvent(struct tracecmd_input* handle, struct tep_record* record, int cpu, void* data)
{
    ReadBack& back = *static_cast<ReadBack*>(data);
    struct tep_handle* tep = tracecmd_get_tep(handle);
    ReadBackEvent event{cpu, record->ts, 0, "", "", "", record->missed_events};
    event.pid = tep_data_pid(tep, record);
    const char* comm = tep_data_comm_from_pid(tep, event.pid);
    event.comm = comm != nullptr ? comm : "";
    // A record whose format is not found is still kept, with name and info left empty.
    struct tep_event* type = tep_find_event_by_record(tep, record);
    if (type != nullptr) {
        event.name = type->name;
        struct trace_seq text;
        trace_seq_init(&text);
        tep_print_event(tep, &text, record, "%s", TEP_PRINT_INFO);
        event.info.assign(text.buffer, text.len);
        trace_seq_destroy(&text);
    }
    back.events.push_back(event);
    return 0;
}

// Writes the low `size` bytes of `value`, lowest first, over bytes that must already exist: 1200
// (0x04B0) in two bytes becomes B0 04.
void PutWord(std::vector<uint8_t>& bytes, size_t at, uint64_t value, int size)
{
    for (int i = 0; i < size; i++) {
        bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void AppendWord(std::vector<uint8_t>& bytes, uint64_t value, int size)
{
    bytes.resize(bytes.size() + static_cast<size_t>(size));
    PutWord(bytes, bytes.size() - static_cast<size_t>(size), value, size);
}

} // namespace

ReadBack ReadTraceDat(const std::string& path)
{
    ReadBack back{false, 0, {}, {}};
    // The weak symbol's address is null without LeakSanitizer, so it is tested before the call;
    // every return below has to enable counting again.
    if (__lsan_disable != nullptr) {
        __lsan_disable();
    }
    struct tracecmd_input* handle = tracecmd_open(path.c_str(), TRACECMD_FL_LOAD_NO_PLUGINS);
    if (handle == nullptr) {
        if (__lsan_enable != nullptr) {
            __lsan_enable();
        }
        return back;
    }
    back.opened = true;
    struct tep_handle* tep = tracecmd_get_tep(handle);
    back.cpus = tep_get_cpus(tep);
    struct tep_event** all = tep_list_events(tep, TEP_EVENT_SORT_SYSTEM);
    for (int i = 0; all != nullptr && all[i] != nullptr; i++) {
        back.formats.push_back(std::string(all[i]->system) + ":" + all[i]->name);
    }
    // The list comes ordered by system; sorting the joined strings also fixes the order within a
    // system.
    std::sort(back.formats.begin(), back.formats.end());
    tracecmd_iterate_events(handle, nullptr, 0, TakeEvent, &back);
    tracecmd_close(handle);
    if (__lsan_enable != nullptr) {
        __lsan_enable();
    }
    return back;
}

TestPage NewTestPage(uint64_t timestamp)
{
    TestPage page;
    AppendWord(page.bytes, timestamp, 8);
    // Holds the place of the commit word at offset 8, which SealTestPage fills in; entries start
    // at offset 16.
    AppendWord(page.bytes, 0, 8);
    return page;
}

void AddTestEvent(TestPage& page, uint32_t delta, const std::vector<uint8_t>& data)
{
    // An entry's word has 27 bits for the delta, above 5 bits of type. A delta of 2^27 + 5 becomes
    // an extend with words 30 | 5 << 5 = 190 and 1, and the event itself then carries delta 0.
    if (delta >= (1u << 27)) {
        // Time extend: the low 27 bits in its first word, the rest in its second.
        AppendWord(page.bytes, 30u | (delta & ((1u << 27) - 1)) << 5, 4);
        AppendWord(page.bytes, delta >> 27, 4);
        delta = 0;
    }
    // The type counts the data's 4-byte words: 12 bytes give 3. The limit of 112 bytes gives 28,
    // as 29 to 31 mark other kinds of entry.
    uint32_t typeLength = static_cast<uint32_t>(data.size() / 4);
    AppendWord(page.bytes, typeLength | delta << 5, 4);
    page.bytes.insert(page.bytes.end(), data.begin(), data.end());
}

void SealTestPage(TestPage& page, bool missed, bool countStored, uint64_t count)
{
    // Taken before the count is appended, so the count lies behind the committed bytes. One
    // 12-byte event commits 16 bytes, or 0x80000010 with the missed flag.
    uint64_t commit = page.bytes.size() - 16;
    if (missed) {
        commit |= 1ull << 31;
    }
    if (countStored) {
        commit |= 1ull << 30;
        AppendWord(page.bytes, count, 8);
    }
    PutWord(page.bytes, 8, commit, 8);
}

std::vector<uint8_t> TickData(int32_t pid, uint32_t value)
{
    // Zeroed so that the flags and preempt count at offsets 2 and 3, not written below, read as 0.
    std::vector<uint8_t> data(12, 0);
    PutWord(data, 0, 1200, 2);
    PutWord(data, 4, static_cast<uint32_t>(pid), 4);
    PutWord(data, 8, value, 4);
    return data;
}
