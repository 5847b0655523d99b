// --json: the Chrome trace-event format, read back with a strict JSON reader.
#include "tests/tools/kelfmt/fixtures.h"
#include "tests/tools/kelfmt/jsoncheck.h"
#include "tests/tools/kelfmt/kelfmtrun.h"
#include "tests/support/files.h"
#include "tracefile/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The traceEvents of a valid JSON text; the test fails when it is not.
std::vector<JsonValue> TraceEvents(const std::string& text)
{
    JsonValue document;
    std::string error;
    EXPECT_TRUE(ParseJson(text, document, &error)) << error << "\n" << text;
    const JsonValue* events = JsonMember(document, "traceEvents");
    EXPECT_TRUE(events != nullptr && events->type == JSON_ARRAY) << text;
    return events != nullptr ? events->items : std::vector<JsonValue>();
}

std::string StringMember(const JsonValue& object, const std::string& key)
{
    const JsonValue* member = JsonMember(object, key);
    return member != nullptr && member->type == JSON_STRING ? member->text : "<missing>";
}

std::string NumberMember(const JsonValue& object, const std::string& key)
{
    const JsonValue* member = JsonMember(object, key);
    return member != nullptr && member->type == JSON_NUMBER ? member->text : "<missing>";
}

const JsonValue& Args(const JsonValue& event)
{
    static const JsonValue none;
    const JsonValue* args = JsonMember(event, "args");
    return args != nullptr ? *args : none;
}

using KelfmtJson = KelfmtTest;

TEST_F(KelfmtJson, EventsAndLossesAreValidTraceEvents)
{
    const std::string awkward = std::string("q\"b\\n\nc\x01 \xC3\xBC", 12);
    std::string count(8, '\0');
    count[0] = 9;
    WriteWholeFile("TRACEBUF.000",
                   AsyncSpoolFile(PlainStda({UserRecord(3, awkward), UserRecord(4, "bad \xFF"),
                                             GeneratedRecord(5, 77, 16),
                                             KindRecord(6, RECORD_KIND_LOSS, count),
                                             KindRecord(7, RECORD_KIND_KERNEL, "\xAB\xCD")},
                                            2)));
    ProgramResult run = Kelfmt({"--json", "TRACEBUF.000"});
    EXPECT_EQ(run.exitStatus, 0) << run.errors;
    std::vector<JsonValue> events = TraceEvents(run.output);
    ASSERT_EQ(events.size(), 6u) << run.output;
    for (const JsonValue& event : events) {
        EXPECT_EQ(StringMember(event, "ph"), "i");
        EXPECT_NE(NumberMember(event, "ts"), "<missing>");
        EXPECT_NE(NumberMember(event, "pid"), "<missing>");
        EXPECT_NE(NumberMember(event, "tid"), "<missing>");
        EXPECT_TRUE(JsonMember(event, "args") != nullptr);
    }
    EXPECT_EQ(StringMember(events[0], "name"), "records lost");
    EXPECT_EQ(StringMember(events[0], "s"), "g");
    EXPECT_EQ(NumberMember(Args(events[0]), "count"), "2");
    EXPECT_EQ(StringMember(Args(events[0]), "file"), "TRACEBUF.000");

    // Microseconds since 1970, nanoseconds as decimals: 3 ms after the base time.
    EXPECT_EQ(NumberMember(events[1], "ts"), "1797954567003000.000");
    EXPECT_EQ(StringMember(events[1], "name"), "user");
    EXPECT_EQ(NumberMember(events[1], "pid"), "100");
    EXPECT_EQ(NumberMember(events[1], "tid"), "101");
    EXPECT_EQ(StringMember(Args(events[1]), "text"), awkward);
    EXPECT_EQ(NumberMember(Args(events[1]), "major"), "7");
    EXPECT_EQ(NumberMember(Args(events[1]), "cpu"), "2");
    EXPECT_EQ(NumberMember(Args(events[1]), "sequence"), "3");

    EXPECT_EQ(StringMember(Args(events[2]), "text"), "bad \xEF\xBF\xBD");
    EXPECT_EQ(StringMember(Args(events[2]), "bytes"), "62616420ff");

    EXPECT_EQ(StringMember(events[3], "name"), "generated");
    EXPECT_EQ(NumberMember(Args(events[3]), "counter"), "77");
    EXPECT_EQ(StringMember(events[4], "name"), "loss");
    EXPECT_EQ(NumberMember(Args(events[4]), "lost"), "9");
    EXPECT_EQ(StringMember(events[5], "name"), "kernel");
    EXPECT_EQ(StringMember(Args(events[5]), "payload"), "abcd");
    EXPECT_EQ(run.errors.find("\"traceEvents\""), std::string::npos) << "summary apart";
}

TEST_F(KelfmtJson, OutputStaysValidWithoutEventsAndOnBadInput)
{
    WriteWholeFile("TRACEBUF.001", std::string(64574, '\0'));
    ProgramResult unused = Kelfmt({"--json", "TRACEBUF.001"});
    EXPECT_EQ(unused.exitStatus, 0);
    EXPECT_TRUE(TraceEvents(unused.output).empty());

    std::string torn = PlainStda({UserRecord(1, "two")});
    torn[100] = 'X';
    WriteWholeFile("TRACEBUF.TRC", JoinedFile({PlainStda({UserRecord(0, "one")}), torn}));
    ProgramResult bad = Kelfmt({"--json", "TRACEBUF.TRC"});
    EXPECT_EQ(bad.exitStatus, 1);
    EXPECT_EQ(TraceEvents(bad.output).size(), 1u);
}

TEST_F(KelfmtJson, FileNamesAreEscaped)
{
    const std::string name = "odd \"name\"\\\x01.TRC";
    WriteWholeFile(name, JoinedFile({PlainStda({UserRecord(5, "x")}, 1)}));
    ProgramResult run = Kelfmt({"--json", name});
    EXPECT_EQ(run.exitStatus, 0);
    std::vector<JsonValue> events = TraceEvents(run.output);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(StringMember(Args(events[0]), "file"), name);
}

} // namespace
