// kelfmt's own printer of the scheduler's events against libtraceevent, on events made here:
// for the kernel's formats it prints exactly the library's bytes, and the text output escapes
// them as it escapes the library's (every prev_state pattern, comms of 15 and 16 bytes and with
// control bytes, negative numbers); an event too short for its fields or with a string outside
// its data is printed as the checked path prints it, and a format that differs from the
// kernel's by one field or by its print format is never printed by it.
#include "tests/tools/kelfmt/fastprintcheck.h"
#include "tests/tools/kelfmt/kernelfixtures.h"
#include "tools/kelfmt/escape.h"
#include "tools/kelfmt/kernelfastprint.h"
#include "tools/kelfmt/outputsink.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr uint16_t WAKING_ID = 358;
constexpr uint16_t WAKEUP_ID = 359;
constexpr uint16_t WAKEUP_NEW_ID = 360;
constexpr uint16_t SWITCH_ID = 361;
constexpr uint16_t MIGRATE_ID = 362;

// The kernel's field lines and print formats of the events.
const std::string SWITCH_FIELDS =
    "\tfield:char prev_comm[16];\toffset:8;\tsize:16;\tsigned:0;\n"
    "\tfield:pid_t prev_pid;\toffset:24;\tsize:4;\tsigned:1;\n"
    "\tfield:int prev_prio;\toffset:28;\tsize:4;\tsigned:1;\n"
    "\tfield:long prev_state;\toffset:32;\tsize:8;\tsigned:1;\n"
    "\tfield:char next_comm[16];\toffset:40;\tsize:16;\tsigned:0;\n"
    "\tfield:pid_t next_pid;\toffset:56;\tsize:4;\tsigned:1;\n"
    "\tfield:int next_prio;\toffset:60;\tsize:4;\tsigned:1;\n";
const std::string TASK_STATES =
    "(0x00000000 | 0x00000001 | 0x00000002 | 0x00000004 | 0x00000008 | 0x00000010 | 0x00000020 "
    "| 0x00000040)";
const std::string SWITCH_PRINT =
    "\"prev_comm=%s prev_pid=%d prev_prio=%d prev_state=%s%s ==> next_comm=%s next_pid=%d "
    "next_prio=%d\", REC->prev_comm, REC->prev_pid, REC->prev_prio, (REC->prev_state & (((" +
    TASK_STATES + " + 1) << 1) - 1)) ? __print_flags(REC->prev_state & (((" + TASK_STATES +
    " + 1) << 1) - 1), \"|\", { 0x00000001, \"S\" }, { 0x00000002, \"D\" }, { 0x00000004, "
    "\"T\" }, { 0x00000008, \"t\" }, { 0x00000010, \"X\" }, { 0x00000020, \"Z\" }, { 0x00000040, "
    "\"P\" }, { 0x00000080, \"I\" }) : \"R\", REC->prev_state & ((" + TASK_STATES +
    " + 1) << 1) ? \"+\" : \"\", REC->next_comm, REC->next_pid, REC->next_prio";
const std::string WAKEUP_FIELDS =
    "\tfield:char comm[16];\toffset:8;\tsize:16;\tsigned:0;\n"
    "\tfield:pid_t pid;\toffset:24;\tsize:4;\tsigned:1;\n"
    "\tfield:int prio;\toffset:28;\tsize:4;\tsigned:1;\n"
    "\tfield:int target_cpu;\toffset:32;\tsize:4;\tsigned:1;\n";
const std::string WAKEUP_PRINT =
    "\"comm=%s pid=%d prio=%d target_cpu=%03d\", REC->comm, REC->pid, REC->prio, REC->target_cpu";
const std::string MIGRATE_FIELDS =
    "\tfield:__data_loc char[] comm;\toffset:8;\tsize:4;\tsigned:0;\n"
    "\tfield:pid_t pid;\toffset:12;\tsize:4;\tsigned:1;\n"
    "\tfield:int prio;\toffset:16;\tsize:4;\tsigned:1;\n"
    "\tfield:int orig_cpu;\toffset:20;\tsize:4;\tsigned:1;\n"
    "\tfield:int dest_cpu;\toffset:24;\tsize:4;\tsigned:1;\n";
const std::string MIGRATE_PRINT =
    "\"comm=%s pid=%d prio=%d orig_cpu=%d dest_cpu=%d\", __get_str(comm), REC->pid, REC->prio, "
    "REC->orig_cpu, REC->dest_cpu";

FormatTexts KernelSchedFormats()
{
    return FormatTexts{"sched",
                       {FormatText("sched_switch", SWITCH_ID, SWITCH_FIELDS, SWITCH_PRINT),
                        FormatText("sched_wakeup", WAKEUP_ID, WAKEUP_FIELDS, WAKEUP_PRINT),
                        FormatText("sched_waking", WAKING_ID, WAKEUP_FIELDS, WAKEUP_PRINT),
                        FormatText("sched_wakeup_new", WAKEUP_NEW_ID, WAKEUP_FIELDS,
                                   WAKEUP_PRINT),
                        FormatText("sched_migrate_task", MIGRATE_ID, MIGRATE_FIELDS,
                                   MIGRATE_PRINT)}};
}

std::string Comm(const std::string& name)
{
    std::string comm = name.substr(0, 16);
    comm.resize(16, '\0');
    return comm;
}

std::string Int32(int32_t value)
{
    return Bytes32(static_cast<uint32_t>(value));
}

std::string Common(uint16_t id)
{
    return Bytes16(id) + std::string("\x01\x02", 2) + Bytes32(4242);
}

std::string Switch(const std::string& prevComm, int32_t prevPid, int32_t prevPrio,
                   uint64_t prevState, const std::string& nextComm, int32_t nextPid,
                   int32_t nextPrio)
{
    return Common(SWITCH_ID) + Comm(prevComm) + Int32(prevPid) + Int32(prevPrio) +
           Bytes64(prevState) + Comm(nextComm) + Int32(nextPid) + Int32(nextPrio);
}

std::string Wakeup(uint16_t id, const std::string& comm, int32_t pid, int32_t prio,
                   int32_t targetCpu)
{
    return Common(id) + Comm(comm) + Int32(pid) + Int32(prio) + Int32(targetCpu);
}

// sched_migrate_task with its comm where `location` says (offset | length << 16), `tail` behind
// the fixed fields.
std::string Migrate(uint32_t location, const std::string& tail, int32_t pid = 77,
                    int32_t prio = 120, int32_t origCpu = 3, int32_t destCpu = 11)
{
    return Common(MIGRATE_ID) + Bytes32(location) + Int32(pid) + Int32(prio) + Int32(origCpu) +
           Int32(destCpu) + tail;
}

std::string MigrateOf(const std::string& comm)
{
    return Migrate(28u | static_cast<uint32_t>(comm.size() + 1) << 16, comm + '\0');
}

// Whether kelfmt's own printer prints the data; its text in *text. The data is copied to a
// buffer of exactly its size, so that a read beyond it is caught by the sanitizers.
bool PrintsFast(const KernelFormats& formats, const std::string& data, std::string* text)
{
    const KernelFormat* format = FormatOfData(formats, data);
    if (format == nullptr) {
        return false;
    }
    std::vector<uint8_t> exact(data.begin(), data.end());
    FastFieldsText printed;
    if (!PrintFastKernelFields(*format, exact.data(), static_cast<uint32_t>(exact.size()),
                               printed)) {
        return false;
    }
    *text = std::string(printed.text, printed.length);
    return true;
}

// The fields as the text output writes them: kelfmt's, and the library's text escaped whole.
std::string EscapedAsKelfmt(KernelFormats& formats, const std::string& data)
{
    KernelEvent kernel{};
    kernel.flags = KERNEL_FLAG_RAW_FIELDS;
    kernel.fields = reinterpret_cast<const uint8_t*>(data.data());
    kernel.fieldsLength = data.size();
    const char* text = nullptr;
    size_t length = 0;
    std::string kept;
    OutputSink sink;
    InitOutputSink(sink, -1, &kept, "test");
    if (PrintRawKernelFields(formats, kernel, &text, &length)) {
        PutEscapedFieldsText(sink, formats.fastText, text, length);
    }
    FlushOutput(sink);
    return kept;
}

std::string EscapedWhole(const std::string& text)
{
    std::string kept;
    OutputSink sink;
    InitOutputSink(sink, -1, &kept, "test");
    PutEscapedKernelText(sink, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    FlushOutput(sink);
    return kept;
}

class KelfmtFastPrint : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitKernelFormats(formats);
        TakeFormatTexts(formats, KernelSchedFormats());
    }
    void TearDown() override { FreeKernelFormats(formats); }

    // The event is printed by kelfmt's own printer, exactly as the library prints it, and
    // kelfmt's result is the one it gives without that printer.
    void ExpectPrintedFastAsTheLibrary(const std::string& data)
    {
        std::string fast;
        ASSERT_TRUE(PrintsFast(formats, data, &fast));
        const KernelFormat* format = FormatOfData(formats, data);
        ASSERT_NE(format, nullptr);
        std::string library = PrintByLibrary(*format, data);
        EXPECT_EQ(fast, library);
        PrintedFields expected{true, library};
        EXPECT_EQ(PrintChecked(formats, data), expected);
        EXPECT_EQ(PrintCheckedWithoutFastPrinter(formats, data), expected);
        // Escaped for the text output only where it holds the event's strings, the same.
        EXPECT_EQ(EscapedAsKelfmt(formats, data), EscapedWhole(library));
    }

    // The event is left to the checked path: kelfmt prints it as it does without the printer.
    void ExpectLeftToTheCheckedPath(const std::string& data)
    {
        std::string fast;
        EXPECT_FALSE(PrintsFast(formats, data, &fast)) << fast;
        EXPECT_EQ(PrintChecked(formats, data), PrintCheckedWithoutFastPrinter(formats, data));
    }

    KernelFormats formats;
};

TEST_F(KelfmtFastPrint, TheKernelsFormatsAreRecognized)
{
    ASSERT_EQ(formats.formats.size(), 5u);
    for (const KernelFormat& format : formats.formats) {
        SCOPED_TRACE(format.fullName);
        FastPrintKind expected = FAST_PRINT_WAKEUP;
        if (format.fullName == "sched:sched_switch") {
            expected = FAST_PRINT_SWITCH;
        } else if (format.fullName == "sched:sched_migrate_task") {
            expected = FAST_PRINT_MIGRATE;
        }
        EXPECT_EQ(format.fastPrint, expected);
    }
}

TEST_F(KelfmtFastPrint, EveryPrevStatePatternPrintsAsTheLibraryPrintsIt)
{
    std::vector<uint64_t> states;
    for (uint64_t state = 0; state < 0x200; state++) {
        states.push_back(state);
    }
    for (uint64_t high : {0x200ull, 0x400ull, 0x1000ull, 1ull << 31, 1ull << 32, 1ull << 62,
                          1ull << 63, ~0ull, 0xFFFFFFFF00000000ull}) {
        states.push_back(high);
        states.push_back(high | 0x81);
        states.push_back(high | 0x100);
    }
    for (uint64_t state : states) {
        SCOPED_TRACE(state);
        ExpectPrintedFastAsTheLibrary(Switch("bash", 812, 120, state, "swapper/3", 0, 120));
    }
}

TEST_F(KelfmtFastPrint, CommsAndNumbersPrintAsTheLibraryPrintsThem)
{
    struct Case {
        const char* what;
        std::string prevComm;
        std::string nextComm;
        int32_t pid;
        int32_t prio;
        int32_t targetCpu;
    };
    const Case cases[] = {
        {"ordinary", "bash", "kworker/3:1", 812, 120, 3},
        {"15 bytes", "abcdefghijklmno", "0123456789abcde", 1, 0, 0},
        {"16 bytes, no zero", "abcdefghijklmnop", "ABCDEFGHIJKLMNOP", 2, 139, 12},
        {"empty", "", "", 0, 0, 0},
        {"control bytes", std::string("a\x01\x1b[2J\n\tz", 10), "\x7f\x08", 5, 1, 1},
        {"not UTF-8", "\xff\xfe\xc3", "\xe2\x82", 6, 2, 2},
        {"a zero inside", std::string("ab\0cd", 5), std::string("\0xyz", 4), 7, 3, 3},
        {"negative", "rt", "dl", -1, -100, -1},
        {"negative, three digits", "rt", "dl", -99, -1, -99},
        {"three digits", "x", "y", 999, 99, 100},
        {"wider than three", "x", "y", 4194304, 9999, 1234},
        {"the extremes", "x", "y", INT_MIN, INT_MAX, INT_MIN},
        {"the other extremes", "x", "y", INT_MAX, INT_MIN, INT_MAX},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        ExpectPrintedFastAsTheLibrary(Switch(each.prevComm, each.pid, each.prio, 1,
                                             each.nextComm, each.pid, each.prio));
        for (uint16_t id : {WAKEUP_ID, WAKING_ID, WAKEUP_NEW_ID}) {
            SCOPED_TRACE(id);
            ExpectPrintedFastAsTheLibrary(
                Wakeup(id, each.prevComm, each.pid, each.prio, each.targetCpu));
        }
        if (each.prevComm.find('\0') == std::string::npos) {
            ExpectPrintedFastAsTheLibrary(MigrateOf(each.prevComm));
        }
    }
    ExpectPrintedFastAsTheLibrary(
        Migrate(28u | 4u << 16, std::string("ab\0\0", 4), -5, INT_MIN, -1, INT_MAX));
}

TEST_F(KelfmtFastPrint, AStringOutsideTheDataIsLeftToTheCheckedPath)
{
    struct Case {
        const char* what;
        std::string data;
        bool fast;
    };
    const Case cases[] = {
        {"sound", MigrateOf("migration/3"), true},
        {"a zero before its end", Migrate(28u | 8u << 16, std::string("ab\0xxxxx", 8)), true},
        {"empty", Migrate(28u, ""), false},
        {"no zero in it", Migrate(28u | 4u << 16, "abcd"), false},
        {"longer than the data", Migrate(28u | 40u << 16, std::string("ab\0", 3)), false},
        {"beyond the data", Migrate(200u | 3u << 16, std::string("ab\0", 3)), false},
        {"its last byte", Migrate(30u | 1u << 16, std::string("ab\0", 3)), true},
        {"one past the end", Migrate(30u | 2u << 16, std::string("ab\0", 3)), false},
        {"just past the end", Migrate(31u | 1u << 16, std::string("ab\0", 3)), false},
        {"over the fixed fields, as the library reads it", Migrate(8u | 4u << 16, ""), true},
        {"the largest place", Migrate(0xFFFFFFFFu, std::string("ab\0", 3)), false},
        {"longer than the printer takes",
         Migrate(28u | 300u << 16, std::string(299, 'a') + '\0'), false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        if (each.fast) {
            ExpectPrintedFastAsTheLibrary(each.data);
        } else {
            ExpectLeftToTheCheckedPath(each.data);
        }
    }
}

TEST_F(KelfmtFastPrint, DataTooShortForTheFieldsIsLeftToTheCheckedPath)
{
    const std::string events[] = {Switch("bash", 812, 120, 1, "sh", 813, 120),
                                  Wakeup(WAKEUP_ID, "bash", 812, 120, 3),
                                  MigrateOf("bash")};
    for (const std::string& event : events) {
        size_t fixed = event.size() - (FormatOfData(formats, event)->fastPrint ==
                                               FAST_PRINT_MIGRATE
                                           ? 5
                                           : 0);
        for (size_t size = 0; size < fixed; size++) {
            SCOPED_TRACE(size);
            ExpectLeftToTheCheckedPath(event.substr(0, size));
        }
        // Bytes behind the fields change nothing.
        ExpectPrintedFastAsTheLibrary(event + std::string(9, '\x55'));
    }
}

// Replaces the first `from` of the text with `to`; the test fails when there is none.
std::string Changed(const std::string& text, const std::string& from, const std::string& to)
{
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.substr(0, at) + to + text.substr(at + from.size());
}

// The fields as the text output writes them straight to its buffer (the plain ones, with the
// texts and numbers the printer keeps); false where it leaves them to the escaping path. The
// data is copied to a buffer of exactly its size.
bool PlainAsKelfmt(KernelFormats& formats, const std::string& data, std::string* text)
{
    std::vector<uint8_t> exact(data.begin(), data.end());
    KernelEvent kernel{};
    kernel.flags = KERNEL_FLAG_RAW_FIELDS;
    kernel.fields = exact.data();
    kernel.fieldsLength = exact.size();
    std::vector<char> room(FAST_PRINT_PLAIN_ROOM);
    size_t length = 0;
    if (!PrintPlainRawKernelFields(formats, kernel, room.data(), &length)) {
        return false;
    }
    *text = std::string(room.data(), length);
    return true;
}

// What the text output writes of the event: the plain text, else the escaping path's.
void ExpectWrittenAsTheLibrarysTextEscaped(KernelFormats& formats, const std::string& data)
{
    const KernelFormat* format = FormatOfData(formats, data);
    ASSERT_NE(format, nullptr);
    std::string escaped = EscapedWhole(PrintByLibrary(*format, data));
    std::string plain;
    if (PlainAsKelfmt(formats, data, &plain)) {
        EXPECT_EQ(plain, escaped);
    } else {
        EXPECT_EQ(EscapedAsKelfmt(formats, data), escaped);
        EXPECT_NE(escaped, PrintByLibrary(*format, data)) << "plain text left to the escaping";
    }
}

// Events that differ from one another in one byte the printer reads, or only in bytes it does
// not read, one after another: the text kept of one is never taken for another's.
TEST_F(KelfmtFastPrint, KeptFieldsTextsAreThoseOfTheBytesPrinted)
{
    const std::string base = Switch("bash", 812, 120, 1, "kworker/3:1", 77, 120);
    std::vector<std::string> events;
    events.push_back(base);
    // Only the flags, the preempt count and the pid differ: the same text.
    std::string unprinted = base;
    for (size_t at = 2; at < 8; at++) {
        unprinted[at] = static_cast<char>(unprinted[at] ^ 0x5A);
    }
    events.push_back(unprinted);
    // Each byte the printer reads, in turn, to another value that stays plain.
    for (size_t at = 8; at < base.size(); at++) {
        std::string changed = base;
        changed[at] = static_cast<char>(changed[at] == 'q' ? 'r' : 'q');
        events.push_back(changed);
        events.push_back(base);
    }
    // A wake-up whose field bytes are the switch's own: only the event's id tells them apart.
    std::string wakeup = base.substr(0, 36);
    wakeup.replace(0, 2, Bytes16(WAKEUP_ID));
    events.push_back(wakeup);
    events.push_back(base);
    std::string waking = wakeup;
    waking.replace(0, 2, Bytes16(WAKING_ID));
    events.push_back(waking);
    // A switch longer than its fields: the bytes behind them are not printed.
    events.push_back(base + "trailing bytes");
    // A name that needs escaping after the same event plain.
    events.push_back(Switch("bash", 812, 120, 1, "kworker/3:1", 77, 120));
    events.push_back(Switch("bash\x1b[2J", 812, 120, 1, "kworker/3:1", 77, 120));
    events.push_back(Switch("bash", 812, 120, 1, "kworker\\3:1", 77, 120));
    events.push_back(Switch("bash", 812, 120, 1, "kworker/3:1", 77, 120));
    // Numbers in the same place of the kept numbers: 5, 261 and -251 share their low byte.
    for (int32_t pid : {5, 261, -251, 5, INT_MIN, 0, 256, -256, INT_MAX, 261}) {
        auto negated = static_cast<int32_t>(0u - static_cast<uint32_t>(pid));
        events.push_back(Switch("p", pid, pid, 0, "n", pid, negated));
        events.push_back(Wakeup(WAKEUP_ID, "w", pid, pid, pid));
    }
    for (int pass = 0; pass < 2; pass++) {
        for (size_t i = 0; i < events.size(); i++) {
            SCOPED_TRACE("event " + std::to_string(i) + (pass == 0 ? "" : ", the second time"));
            ExpectWrittenAsTheLibrarysTextEscaped(formats, events[i]);
        }
    }
}

// More events than texts are kept, in turn, and again: each as the library prints it.
TEST_F(KelfmtFastPrint, ManyEventsInTurnEachPrintTheirOwnFields)
{
    std::vector<std::string> events;
    for (int32_t i = 0; i < 3000; i++) {
        int32_t pid = (i * 7919) % 4000;
        events.push_back(Switch("a" + std::to_string(pid % 50), pid, 100 + i % 40, i % 3,
                                "b" + std::to_string(i % 30), pid + 1, 120));
        events.push_back(Wakeup(i % 2 == 0 ? WAKEUP_ID : WAKING_ID, "c" + std::to_string(pid),
                                pid, 120, i % 16));
    }
    for (int pass = 0; pass < 2; pass++) {
        for (size_t i = 0; i < events.size(); i++) {
            SCOPED_TRACE("event " + std::to_string(i) + (pass == 0 ? "" : ", the second time"));
            const KernelFormat* format = FormatOfData(formats, events[i]);
            ASSERT_NE(format, nullptr);
            std::string plain;
            ASSERT_TRUE(PlainAsKelfmt(formats, events[i], &plain));
            ASSERT_EQ(plain, PrintByLibrary(*format, events[i]));
        }
    }
}

TEST(KelfmtFastPrintFormats, AFormatThatDiffersIsPrintedByTheLibrary)
{
    struct Case {
        const char* what;
        std::string system;
        std::string text;
        std::string data;
    };
    std::string switchData = Switch("bash", 812, -5, 0x101, "sh", 813, 120);
    std::string switchText = FormatText("sched_switch", SWITCH_ID, SWITCH_FIELDS, SWITCH_PRINT);
    std::string wakeupData = Wakeup(WAKEUP_ID, "bash", 812, 120, 7);
    std::string wakeupText = FormatText("sched_wakeup", WAKEUP_ID, WAKEUP_FIELDS, WAKEUP_PRINT);
    std::string migrateData = MigrateOf("bash");
    std::string migrateText =
        FormatText("sched_migrate_task", MIGRATE_ID, MIGRATE_FIELDS, MIGRATE_PRINT);
    const Case cases[] = {
        {"prev_prio unsigned", "sched",
         Changed(switchText, "prev_prio;\toffset:28;\tsize:4;\tsigned:1",
                 "prev_prio;\toffset:28;\tsize:4;\tsigned:0"),
         switchData},
        {"prev_prio printed unsigned", "sched", Changed(switchText, "prev_prio=%d", "prev_prio=%u"),
         switchData},
        {"prev_state of 4 bytes", "sched",
         Changed(switchText, "long prev_state;\toffset:32;\tsize:8",
                 "int prev_state;\toffset:32;\tsize:4"),
         switchData},
        {"next_pid moved", "sched",
         Changed(Changed(switchText, "next_pid;\toffset:56", "next_pid;\toffset:60"),
                 "next_prio;\toffset:60", "next_prio;\toffset:56"),
         switchData},
        {"a state named otherwise", "sched", Changed(switchText, "\"D\"", "\"U\""), switchData},
        {"a field more", "sched",
         Changed(switchText, "next_prio;\toffset:60;\tsize:4;\tsigned:1;\n",
                 "next_prio;\toffset:60;\tsize:4;\tsigned:1;\n"
                 "\tfield:int extra;\toffset:64;\tsize:4;\tsigned:1;\n"),
         switchData + Int32(9)},
        {"another system", "other", switchText, switchData},
        {"another event's name", "sched",
         FormatText("sched_switched", SWITCH_ID, SWITCH_FIELDS, SWITCH_PRINT), switchData},
        {"target_cpu not zero-padded", "sched", Changed(wakeupText, "%03d", "%3d"), wakeupData},
        {"a print format longer by a space", "sched",
         Changed(wakeupText, "REC->target_cpu", "REC->target_cpu "), wakeupData},
        {"comm of 15 bytes", "sched",
         Changed(wakeupText, "comm[16];\toffset:8;\tsize:16", "comm[15];\toffset:8;\tsize:15"),
         wakeupData},
        {"a sched_switch text under the name of a wake-up", "sched",
         FormatText("sched_wakeup", WAKEUP_ID, SWITCH_FIELDS, SWITCH_PRINT),
         Common(WAKEUP_ID) + switchData.substr(8)},
        {"comm a fixed field", "sched",
         Changed(migrateText, "__get_str(comm)", "REC->pid ? \"x\" : \"y\""), migrateData},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        KernelFormats formats;
        InitKernelFormats(formats);
        TakeFormatTexts(formats, FormatTexts{each.system, {each.text}});
        const KernelFormat* format = FormatOfData(formats, each.data);
        ASSERT_NE(format, nullptr) << "the format was not taken";
        EXPECT_EQ(format->fastPrint, FAST_PRINT_NONE);
        PrintedFields printed = PrintChecked(formats, each.data);
        EXPECT_TRUE(printed.printed);
        EXPECT_EQ(printed.text, PrintByLibrary(*format, each.data));
        FreeKernelFormats(formats);
    }
    // The same formats in the other byte order, or of a 4-byte long, are not printed by it.
    for (bool bigEndian : {false, true}) {
        KernelFormats formats;
        InitKernelFormats(formats);
        TakeFormatTexts(formats, KernelSchedFormats(), bigEndian ? 8 : 4, bigEndian);
        for (const KernelFormat& format : formats.formats) {
            SCOPED_TRACE(format.fullName);
            EXPECT_EQ(format.fastPrint, FAST_PRINT_NONE);
        }
        FreeKernelFormats(formats);
    }
}

} // namespace
