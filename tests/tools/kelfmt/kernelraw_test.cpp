// Kernel events kept raw, printed by the format descriptions that the inputs carry: wherever the
// format lies (before, after, in another file), and without one, with a damaged one or with one
// that would lead the printing outside the event, shown in hexadecimal instead.
#include "tests/tools/kelfmt/fixtures.h"
#include "tests/tools/kelfmt/kelfmtrun.h"
#include "tests/tools/kelfmt/kernelfixtures.h"
#include "tests/support/files.h"
#include "tracefile/record.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint16_t TICK_ID = 700;

// A small event in ftrace's format syntax: a name and a count after the common fields.
std::string TickFormat(uint16_t id = TICK_ID, int countOffset = 24)
{
    return FormatText("tick", id,
                      "\tfield:char name[16];\toffset:8;\tsize:16;\tsigned:0;\n"
                      "\tfield:int count;\toffset:" +
                          std::to_string(countOffset) + ";\tsize:4;\tsigned:1;\n",
                      "\"name=%s count=%d\", REC->name, REC->count");
}

// A format record: long size, flags, system, the text; `id` goes into major.
std::string FormatRecord(uint64_t sequence, const std::string& text, uint16_t id = TICK_ID,
                         uint8_t longSize = 8)
{
    return KernelFormatRecord(sequence, text, id, longSize);
}

// The data of a tick event: common fields, name, count.
std::string TickData(const std::string& name, int32_t count, uint16_t id = TICK_ID)
{
    std::string fixedName = name.substr(0, 15);
    fixedName.resize(16, '\0');
    return EventData(id, fixedName + Bytes32(static_cast<uint32_t>(count)));
}

// A kernel record whose fields are the event's data: common fields, name, count.
std::string TickRecord(uint64_t sequence, const std::string& name, int32_t count,
                       uint16_t id = TICK_ID)
{
    return RawKernelRecord(sequence, TickData(name, count, id));
}

std::string TickLine(uint64_t sequence, const std::string& fields)
{
    return KernelLine(sequence, "tick", fields);
}

const std::string TICK_HEX = "bc0200002c030000776f726b6572000000000000000000002a000000";

using KelfmtRawKernel = KelfmtTest;

TEST_F(KelfmtRawKernel, EventsArePrintedByTheirFormatWhereverItLies)
{
    struct Case {
        const char* what;
        std::vector<std::string> first;  // TRACEBUF.000
        std::vector<std::string> second; // TRACEBUF.001, when not empty
    };
    const Case cases[] = {
        {"format before the events", {FormatRecord(0, TickFormat()), TickRecord(1, "worker", 42),
                                      TickRecord(2, "worker", -7)}, {}},
        {"format after the events", {TickRecord(1, "worker", 42), TickRecord(2, "worker", -7),
                                     FormatRecord(3, TickFormat())}, {}},
        {"format in another file", {FormatRecord(0, TickFormat())},
         {TickRecord(1, "worker", 42), TickRecord(2, "worker", -7)}},
        {"the format again", {FormatRecord(0, TickFormat()), TickRecord(1, "worker", 42),
                              TickRecord(2, "worker", -7), FormatRecord(3, TickFormat())}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteWholeFile("TRACEBUF.000", AsyncSpoolFile(PlainStda(c.first)));
        std::vector<std::string> files = {"TRACEBUF.000"};
        if (!c.second.empty()) {
            WriteWholeFile("TRACEBUF.001", AsyncSpoolFile(PlainStda(c.second), 1));
            files.push_back("TRACEBUF.001");
        }
        ProgramResult run = Kelfmt(files);
        EXPECT_EQ(run.exitStatus, 0) << run.errors;
        EXPECT_EQ(run.output, TickLine(1, "name=worker count=42") +
                                  TickLine(2, "name=worker count=-7"));
        EXPECT_NE(run.errors.find("events shown: 2 of 2 read\n"), std::string::npos)
            << "formats are not events: " << run.errors;
        EXPECT_NE(run.errors.find("kernel event formats: "), std::string::npos) << run.errors;
        std::vector<std::string> arguments = {"--json"};
        arguments.insert(arguments.end(), files.begin(), files.end());
        ProgramResult json = Kelfmt(arguments);
        EXPECT_NE(json.output.find("\"fields\":\"name=worker count=42\""), std::string::npos)
            << json.output;
    }
}

TEST_F(KelfmtRawKernel, WithoutAUsableFormatTheDataIsShownInHexadecimal)
{
    struct Case {
        const char* what;
        std::string format; // a format record, or none
        const char* summary;
    };
    const Case cases[] = {
        {"no format", "", nullptr},
        {"the format of another event", FormatRecord(0, TickFormat(701), 701), nullptr},
        {"a format naming another id than its record",
         FormatRecord(0, TickFormat(701), TICK_ID), "kernel event formats: 1 (1 not understood)"},
        {"a field beyond any record", FormatRecord(0, TickFormat(TICK_ID, 70000)),
         "kernel event formats: 1 (1 not understood)"},
        {"an unknown long size", FormatRecord(0, TickFormat(), TICK_ID, 5),
         "kernel event formats: 1 (1 not understood)"},
        {"text that is no format", FormatRecord(0, "name: tick\nID: 700\nnonsense"), nullptr},
        {"a cut payload", KindRecord(0, RECORD_KIND_KERNEL_FORMAT, std::string("\x08\0\x40", 3)),
         "kernel event formats: 1 (1 not understood)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> records;
        if (!c.format.empty()) {
            records.push_back(c.format);
        }
        records.push_back(TickRecord(1, "worker", 42));
        WriteWholeFile("TRACEBUF.000", AsyncSpoolFile(PlainStda(records)));
        ProgramResult run = Kelfmt({"TRACEBUF.000"});
        EXPECT_EQ(run.exitStatus, 0) << run.errors;
        EXPECT_EQ(run.output, TickLine(1, "[format not in the input] " + TICK_HEX));
        if (c.summary != nullptr) {
            EXPECT_NE(run.errors.find(std::string(c.summary) + "\n"), std::string::npos)
                << run.errors;
        }
        ProgramResult json = Kelfmt({"--json", "TRACEBUF.000"});
        EXPECT_NE(json.output.find("\"fields\":null,\"data\":\"" + TICK_HEX + "\""),
                  std::string::npos) << json.output;
    }
}

TEST_F(KelfmtRawKernel, EventDataShorterThanItsFormatIsReadAsZeros)
{
    std::string shortTick = TickRecord(1, "w", 42);
    // Only the common fields and the start of the name are left.
    std::string cut = shortTick.substr(0, shortTick.size() - 18);
    PutWord16(cut, 0, static_cast<uint16_t>(cut.size()));
    WriteWholeFile("TRACEBUF.000",
                   AsyncSpoolFile(PlainStda({FormatRecord(0, TickFormat()), cut})));
    ProgramResult run = Kelfmt({"TRACEBUF.000"});
    EXPECT_EQ(run.exitStatus, 0) << run.errors;
    EXPECT_EQ(run.output, TickLine(1, "name=w count=0"));
}

} // namespace

namespace {

// The line of a kernel event shows the event's own process and time, not those of keltrace's
// write (the record header): --pid, --since and --until go by what the line shows.
TEST_F(KelfmtRawKernel, FiltersGoByTheEventsOwnProcessAndTime)
{
    WriteWholeFile("TRACEBUF.000", AsyncSpoolFile(PlainStda({FormatRecord(0, TickFormat()),
                                                             TickRecord(1, "worker", 42),
                                                             TickRecord(2, "worker", -7)})));
    const std::string both = TickLine(1, "name=worker count=42") +
                             TickLine(2, "name=worker count=-7");
    const struct {
        std::vector<std::string> options;
        std::string shown;
    } cases[] = {
        {{"--pid", "812"}, both},
        {{"--pid", "100"}, ""}, // keltrace's own pid in the header
        {{"--since", "1797956515"}, both},
        {{"--until", "1797956515.4539445"}, TickLine(1, "name=worker count=42")},
        {{"--until", "1797954568"}, ""}, // after the write, before the events
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = c.options;
        arguments.push_back("TRACEBUF.000");
        SCOPED_TRACE(testing::PrintToString(arguments));
        ProgramResult run = Kelfmt(arguments);
        EXPECT_EQ(run.exitStatus, 0) << run.errors;
        EXPECT_EQ(run.output, c.shown);
    }
}

} // namespace

namespace {

// Text of a kernel event (its process name, event name, fields as ftrace prints them and
// strings printed by its format) can hold any bytes: control bytes are escaped as in user
// text, so that no line holds another or drives the terminal; quotes stay as ftrace has them.
TEST_F(KelfmtRawKernel, ControlBytesOfKernelTextAreEscaped)
{
    std::string textFields = "flag=\"on\"\nfake-1 [000] 1.000000: evil: x";
    std::string textPayload = Bytes64(EVENT_TIME + 2000) + Bytes32(812) + Bytes16(3) +
                              Bytes16(0) + Bytes16(4) + "bash" + Bytes16(11) + "sample:text" +
                              textFields;
    WriteWholeFile("TRACEBUF.000",
                   AsyncSpoolFile(PlainStda(
                       {FormatRecord(0, TickFormat()),
                        RawKernelRecord(1, TickData("w\x1b[2J\tx", 42), "sample:ti\x07" "ck",
                                        "ba\x1b]0;x\x07sh"),
                        KindRecord(2, RECORD_KIND_KERNEL, textPayload)})));
    ProgramResult run = Kelfmt({"TRACEBUF.000"});
    EXPECT_EQ(run.exitStatus, 0) << run.errors;
    // The name is aligned by its bytes, as ftrace aligns it.
    EXPECT_EQ(run.output,
              "      ba\\x1b]0;x\\x07sh-812 [003] 1797956515.453944: ti\\x07ck: name=w\\x1b[2J\\tx "
              "count=42\n" +
                  KernelLine(2, "text", "flag=\"on\"\\nfake-1 [000] 1.000000: evil: x"));
    ProgramResult json = Kelfmt({"--json", "TRACEBUF.000"});
    EXPECT_EQ(json.exitStatus, 0) << json.errors;
    for (const char* escaped : {"\"comm\":\"ba\\u001b]0;x\\u0007sh\"",
                                "\"event\":\"sample:ti\\u0007ck\"",
                                "\"fields\":\"name=w\\u001b[2J\\tx count=42\"",
                                "\"fields\":\"flag=\\\"on\\\"\\nfake-1 [000] 1.000000: evil: x\""}) {
        EXPECT_NE(json.output.find(escaped), std::string::npos) << escaped << "\n" << json.output;
    }
}

} // namespace
