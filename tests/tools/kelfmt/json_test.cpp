// --json: the Chrome trace-event format, read back with a strict JSON reader (nlohmann's).
#include "tests/support/files.h"
#include "tests/tools/kelfmt/fixtures.h"
#include "tests/tools/kelfmt/kelfmtrun.h"
#include "tracefile/record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using nlohmann::json;

// The traceEvents of a valid JSON text; the test fails when it is not. The programs build
// without exceptions, so nothing here asks the reader for a type that a value does not have.
std::vector<json> TraceEvents(const std::string& text)
{
    json document = json::parse(text, nullptr, false);
    EXPECT_FALSE(document.is_discarded()) << "not one valid JSON text:\n" << text;
    auto events = document.find("traceEvents");
    bool found = events != document.end() && events->is_array();
    EXPECT_TRUE(found) << text;
    return found ? events->get<std::vector<json>>() : std::vector<json>();
}

std::string StringMember(const json& object, const std::string& key)
{
    auto member = object.find(key);
    return member != object.end() && member->is_string() ? member->get<std::string>()
                                                          : "<missing>";
}

// A number member as the reader gives it back: integers as written, others as the shortest
// text of their value.
std::string NumberMember(const json& object, const std::string& key)
{
    auto member = object.find(key);
    return member != object.end() && member->is_number() ? member->dump() : "<missing>";
}

const json& Args(const json& event)
{
    static const json none;
    auto args = event.find("args");
    return args != event.end() ? *args : none;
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
    std::vector<json> events = TraceEvents(run.output);
    ASSERT_EQ(events.size(), 6u) << run.output;
    for (const json& event : events) {
        EXPECT_EQ(StringMember(event, "ph"), "i");
        EXPECT_NE(NumberMember(event, "ts"), "<missing>");
        EXPECT_NE(NumberMember(event, "pid"), "<missing>");
        EXPECT_NE(NumberMember(event, "tid"), "<missing>");
        EXPECT_TRUE(event.contains("args"));
    }
    EXPECT_EQ(StringMember(events[0], "name"), "records lost");
    EXPECT_EQ(StringMember(events[0], "s"), "g");
    EXPECT_EQ(NumberMember(Args(events[0]), "count"), "2");
    EXPECT_EQ(StringMember(Args(events[0]), "file"), "TRACEBUF.000");

    // Microseconds since 1970, nanoseconds as decimals: 3 ms after the base time. The reader
    // keeps the value; the text shows the three decimals.
    ASSERT_TRUE(events[1]["ts"].is_number_float());
    EXPECT_EQ(events[1]["ts"].get<double>(), 1797954567003000.0);
    EXPECT_NE(run.output.find(",\"ts\":1797954567003000.000,"), std::string::npos) << run.output;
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
    std::vector<json> events = TraceEvents(run.output);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(StringMember(Args(events[0]), "file"), name);
}

} // namespace
