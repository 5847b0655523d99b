// The installed keltrace as a user runs it: on, status, emit, generate, off, and each failure
// with its one line and exit status.
#include "tests/support/lockholder.h"
#include "tests/support/runprogram.h"
#include "tests/support/startprogram.h"
#include "tests/support/tempdir.h"
#include "tests/tracefacility/buffertest.h"

#include "tracefile/generated.h"
#include "tracefacility/internal/layout.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <pwd.h>

namespace {

// Runs the installed keltrace as a separate process and checks what it prints, its error line and
// its exit status, then looks at the trace buffer itself through the fixture. Arguments go through
// RunKeltrace, or through setpriv when another user is needed, and come back as a ProgramResult.
// Records taken out with Copy() are decoded, and generated ones are compared by the counter in
// their payload. The tests work on the one system trace buffer, so a case that defines it must see
// it removed before a later definition can succeed.
ProgramResult RunKeltrace(const std::vector<std::string>& arguments)
{
    return RunProgram(StagedProgram("keltrace"), arguments);
}

// The value of `key` in the JSON object that `text` is, as JSON text (strings with their
// quotes); "(not JSON)" when `text` is not one valid JSON object.
std::string JsonField(const std::string& text, const std::string& key)
{
    // With exceptions turned off, malformed text gives a discarded value, which is not an object,
    // so bad output fails a comparison instead of throwing out of the test.
    nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    if (!object.is_object()) {
        return "(not JSON)";
    }
    auto member = object.find(key);
    // dump() keeps the JSON type visible: a number comes back as 64548, a string as "0600" with
    // its quotes, and a JSON null as null, which stays distinct from "(missing)" for an absent
    // key.
    return member != object.end() ? member->dump() : "(missing)";
}

// The last line of some output, without its line end.
std::string LastLine(const std::string& output)
{
    // Only one line end is dropped, so "a\nb\n" becomes "a\nb" and gives "b", while output that
    // ends in an empty line gives an empty string. Text without a line end inside it is returned
    // whole.
    std::string text = output;
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    size_t start = text.rfind('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
}

// The counter of every generated record in a copy, which must all be intact.
std::vector<uint64_t> GeneratedCounters(const std::vector<uint8_t>& copy)
{
    // The checks are EXPECT and not ASSERT because a fatal assertion needs a function returning
    // void. A bad record therefore still adds an entry, and the list keeps one entry per decoded
    // record, so callers can compare its size with the number written.
    std::vector<uint64_t> counters;
    for (const DecodedRecord& record : DecodeStda(copy)) {
        EXPECT_EQ(record.header.kind, RECORD_KIND_GENERATED);
        uint64_t counter = 0;
        EXPECT_TRUE(IsGeneratedPayloadValid(
            reinterpret_cast<const uint8_t*>(record.payload.data()), record.payload.size(),
            &counter));
        counters.push_back(counter);
    }
    return counters;
}

// The counters a complete run of `count` records must carry, in order: 3 gives 0, 1, 2, and 0
// gives an empty list. Comparing whole lists catches a lost, repeated or reordered record.
std::vector<uint64_t> CountingUpTo(uint64_t count)
{
    std::vector<uint64_t> counters;
    for (uint64_t i = 0; i < count; i++) {
        counters.push_back(i);
    }
    return counters;
}

using Keltrace = SystemTraceBufferTest;

// Takes one buffer of the default size through its whole life. The steps build on each other: the
// totals checked in the JSON status near the end depend on how many records and copies came
// before, so adding an emit, a generate or a Copy() changes the expected numbers.
TEST_F(Keltrace, OnStatusEmitGenerateAndOff)
{
    ProgramResult on = RunKeltrace({"on"});
    EXPECT_EQ(on.exitStatus, 0) << on.errors;
    EXPECT_EQ(on.output + on.errors, "");

    ProgramResult status = RunKeltrace({"status"});
    EXPECT_EQ(status.exitStatus, 0);
    // The line end in each text pins the end of the value, so "size: 64548" cannot match a longer
    // number. The end is the last offset inside the buffer, 64548 - 1 = 64547.
    for (const char* line : {"defined: yes\n", "size: 64548\n", "start: 64\n", "end: 64547\n",
                             "next write: 69\n", "records written: 0\n", "mode: 0600\n",
                             "synchronous reader: none\n", "blocks: 16\n",
                             "flush period ms: 100\n"}) {
        EXPECT_NE(status.output.find(line), std::string::npos) << line << status.output;
    }

    // The text arguments are joined with single spaces. The last one begins with dashes but is a
    // single argument holding spaces, and it must arrive as text rather than be refused as an
    // option. The minor number is given in hexadecimal, and 0x10 must be recorded as 16.
    ProgramResult emit = RunKeltrace({"emit", "--major", "7", "--minor", "0x10", "disk", "full",
                                      "-- on /var"});
    EXPECT_EQ(emit.exitStatus, 0) << emit.errors;
    EXPECT_EQ(emit.output + emit.errors, "");
    std::vector<DecodedRecord> records = DecodeStda(Copy());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].header.kind, RECORD_KIND_USER);
    EXPECT_EQ(records[0].header.major, 7u);
    EXPECT_EQ(records[0].header.minor, 16u);
    EXPECT_EQ(records[0].payload, "disk full -- on /var");
    // The record names the process that wrote it, which is the keltrace child and not this test.
    EXPECT_NE(records[0].header.pid, static_cast<uint32_t>(getpid()));

    // The list must be exactly 0 to 499. The emitted record is not in it, because the earlier
    // Copy() already took that one out of the buffer.
    ProgramResult counted = RunKeltrace({"generate", "--rate", "0", "--size", "24", "--count",
                                         "500"});
    EXPECT_EQ(counted.exitStatus, 0) << counted.errors;
    EXPECT_EQ(counted.errors, "");
    EXPECT_EQ(LastLine(counted.output), "keltrace: wrote 500 records");
    EXPECT_EQ(GeneratedCounters(Copy()), CountingUpTo(500));

    // The number of records depends on timing here, so it is read from the closing line and used
    // for the later checks. At 200 per second, 0.25 seconds allows at most 50 records, and a slow
    // machine may write fewer, hence the loose lower bound of 1.
    ProgramResult timed = RunKeltrace({"generate", "--rate", "200", "--size", "3", "--seconds",
                                       "0.25"});
    EXPECT_EQ(timed.exitStatus, 0) << timed.errors;
    unsigned long long written = 0;
    ASSERT_EQ(sscanf(LastLine(timed.output).c_str(), "keltrace: wrote %llu records", &written), 1)
        << timed.output;
    // sscanf reports success once the number is read, whatever follows it, so the line is rebuilt
    // from the number and compared whole.
    EXPECT_EQ(LastLine(timed.output), "keltrace: wrote " + std::to_string(written) + " records");
    EXPECT_GE(written, 1u);
    EXPECT_LE(written, 50u) << "200 per second for a quarter of a second";
    std::vector<uint64_t> counters = GeneratedCounters(Copy());
    EXPECT_EQ(counters.size(), written);
    // Three bytes hold values up to 16777215, far above the 50 records possible here, so the
    // shortened counter still equals the index.
    for (size_t i = 0; i < counters.size(); i++) {
        EXPECT_EQ(counters[i], i); // 3 bytes: the counter's low bytes
    }

    ProgramResult json = RunKeltrace({"status", "--json"});
    EXPECT_EQ(json.exitStatus, 0);
    // Exactly one line end means the whole object is on one line, which lets scripts read it line
    // by line.
    EXPECT_EQ(std::count(json.output.begin(), json.output.end(), '\n'), 1) << json.output;
    EXPECT_EQ(JsonField(json.output, "defined"), "true");
    EXPECT_EQ(JsonField(json.output, "size"), "64548");
    EXPECT_EQ(JsonField(json.output, "start"), "64");
    EXPECT_EQ(JsonField(json.output, "end"), "64547");
    EXPECT_EQ(JsonField(json.output, "nextWrite"), "69");
    // Totals run on across copies: 1 emitted record, 500 counted ones and the timed ones, so 50
    // timed records would give 551. The next write offset, in contrast, is back at 69 once the
    // records are copied out.
    EXPECT_EQ(JsonField(json.output, "recordsWritten"), std::to_string(501 + written));
    EXPECT_EQ(JsonField(json.output, "recordsCopied"), std::to_string(501 + written));
    EXPECT_EQ(JsonField(json.output, "recordsOverwritten"), "0");
    // One for each Copy() above: after emit, after the counted run and after the timed run.
    EXPECT_EQ(JsonField(json.output, "copies"), "3");
    EXPECT_EQ(JsonField(json.output, "owner"), std::to_string(geteuid()));
    EXPECT_EQ(JsonField(json.output, "mode"), "\"0600\"");

    ProgramResult off = RunKeltrace({"off"});
    EXPECT_EQ(off.exitStatus, 0) << off.errors;
    EXPECT_EQ(off.output + off.errors, "");
    // Without a buffer, status still answers on standard output and leaves standard error empty;
    // only exit status 1 tells a script that nothing is defined.
    ProgramResult none = RunKeltrace({"status"});
    EXPECT_EQ(none.exitStatus, 1);
    EXPECT_EQ(none.output, "defined: no\n");
    EXPECT_EQ(none.errors, "");
    ProgramResult noneJson = RunKeltrace({"status", "--json"});
    EXPECT_EQ(noneJson.exitStatus, 1);
    EXPECT_EQ(noneJson.output, "{\"defined\":false}\n");
}

// Uses the smallest size that the command accepts, 16384, whose last offset is 16383. Naming a
// group opens the buffer to that group, so the mode is 0660 in place of the default 0600, and
// status gives the group both by number and by name.
TEST_F(Keltrace, OnWithSizeAndGroupDefinesThatBuffer)
{
    std::string group;
    gid_t groupId = 0;
    if (!FindOtherGroup(&group, &groupId)) {
        GTEST_SKIP() << "no group to test with";
    }
    ProgramResult on = RunKeltrace({"on", "--size", "16384", "--group", group});
    EXPECT_EQ(on.exitStatus, 0) << on.errors;
    ProgramResult json = RunKeltrace({"status", "--json"});
    EXPECT_EQ(JsonField(json.output, "size"), "16384");
    EXPECT_EQ(JsonField(json.output, "end"), "16383");
    EXPECT_EQ(JsonField(json.output, "mode"), "\"0660\"");
    EXPECT_EQ(JsonField(json.output, "group"), std::to_string(groupId));
    EXPECT_EQ(JsonField(json.output, "groupName"), "\"" + group + "\"");
}

// Shows that a registered reader changes where a record goes: the emitted event is counted in the
// filling block and the area stays at 0.
TEST_F(Keltrace, OnWithBlocksAndAFlushPeriodAndStatusShowsTheRingAndTheReader)
{
    ProgramResult on = RunKeltrace({"on", "--blocks", "4", "--flush-ms", "250"});
    EXPECT_EQ(on.exitStatus, 0) << on.errors;
    EXPECT_EQ(on.output + on.errors, "");
    ProgramResult status = RunKeltrace({"status"});
    for (const char* line : {"synchronous reader: none\n", "blocks: 4\n", "block size: 64512\n",
                             "flush period ms: 250\n", "complete blocks: 0\n",
                             "records in blocks: 0\n"}) {
        EXPECT_NE(status.output.find(line), std::string::npos) << line << status.output;
    }

    HeldChild holder;
    pid_t reader = StartRegisteredReader(holder);
    // This must stop the test on failure, because the value is later passed to kill, where 0 means
    // the whole process group and -1 means nearly all processes the caller may signal.
    ASSERT_GT(reader, 0);
    ProgramResult emit = RunKeltrace({"emit", "for", "the", "reader"});
    EXPECT_EQ(emit.exitStatus, 0) << emit.errors;
    status = RunKeltrace({"status"});
    // The items are spelled as std::string because a braced list in a range loop needs one common
    // type, and the first item is already a string.
    for (std::string line : {"synchronous reader: " + std::to_string(reader) + "\n",
                             std::string("records in filling block: 1\n"),
                             std::string("records in blocks: 1\n"),
                             std::string("records in area: 0\n")}) {
        EXPECT_NE(status.output.find(line), std::string::npos) << line << status.output;
    }
    ProgramResult json = RunKeltrace({"status", "--json"});
    EXPECT_EQ(std::count(json.output.begin(), json.output.end(), '\n'), 1) << json.output;
    EXPECT_EQ(JsonField(json.output, "synchronousReader"), std::to_string(reader));
    EXPECT_EQ(JsonField(json.output, "readerWaiting"), "false");
    EXPECT_EQ(JsonField(json.output, "blocks"), "4");
    EXPECT_EQ(JsonField(json.output, "blockSize"), "64512");
    EXPECT_EQ(JsonField(json.output, "flushPeriodMs"), "250");
    EXPECT_EQ(JsonField(json.output, "recordsInFillingBlock"), "1");
    EXPECT_EQ(JsonField(json.output, "recordsInBlocks"), "1");
    EXPECT_EQ(JsonField(json.output, "blocksDropped"), "0");

    ASSERT_EQ(kill(reader, SIGKILL), 0);
    // 137, the shell's way of reporting a death by SIGKILL. Waiting here also makes sure the
    // reader is gone before status is asked again.
    EXPECT_EQ(WaitHeldChild(holder), 128 + SIGKILL);
    // SIGKILL cannot be caught, so the reader had no chance to sign off. Status must still report
    // null instead of the pid of a dead process.
    json = RunKeltrace({"status", "--json"});
    EXPECT_EQ(JsonField(json.output, "synchronousReader"), "null");
}

// A signal ends the generator in an orderly way: exit status 0, and a closing count that matches
// the records found in the buffer. The limit of 600 seconds is there so that the run ends by the
// signal and not by itself.
TEST_F(Keltrace, GenerateStopsOnSigintAndSigtermAndStillPrintsItsCount)
{
    Define();
    for (int signalNumber : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signalNumber));
        StartedProgram generator;
        StartProgram(generator, StagedProgram("keltrace"),
                     {"generate", "--rate", "1000", "--size", "8", "--seconds", "600"});
        // The first line comes once the signals are caught.
        EXPECT_EQ(ReadLine(generator).rfind("keltrace: generating", 0), 0u);
        // Sending this before the first line was read could hit the generator while the default
        // action still applies, which would kill it without a count.
        ASSERT_EQ(kill(generator.pid, signalNumber), 0);
        std::string rest;
        EXPECT_EQ(FinishProgram(generator, &rest), 0);
        unsigned long long written = 0;
        ASSERT_EQ(sscanf(rest.c_str(), "keltrace: wrote %llu records\n", &written), 1) << rest;
        EXPECT_EQ(rest, "keltrace: wrote " + std::to_string(written) + " records\n");
        // Copy() also empties the buffer for the second signal; records left over from the first
        // round would make its count too high.
        EXPECT_EQ(GeneratedCounters(Copy()).size(), written);
    }
}

TEST_F(Keltrace, HelpShowsTheCommandsAndTheExitStatus)
{
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"generate", "--help"}}) {
        ProgramResult help = RunKeltrace(arguments);
        EXPECT_EQ(help.exitStatus, 0);
        EXPECT_EQ(help.errors, "");
        // rfind with position 0 can match only at the start, so this asks whether the output
        // begins with the usage line.
        EXPECT_EQ(help.output.rfind("Usage: keltrace COMMAND", 0), 0u);
        // The leading line end ties each command to the start of its own line, so a mention inside
        // a sentence does not count.
        for (const char* text : {"\n  on ", "\n  off", "\n  status ", "\n  emit ",
                                 "\n  generate ", "Exit status: "}) {
            EXPECT_NE(help.output.find(text), std::string::npos) << text;
        }
    }
}

using KeltraceErrors = SystemTraceBufferTest;

// Exit status 1 means the request was understood but could not be carried out, and 2 means the
// command line itself was wrong. Only the second kind ends with the pointer to --help. Each row
// starts without a buffer unless `defined` is set.
TEST_F(KeltraceErrors, EachFailureIsOneLineAndItsExitStatus)
{
    const std::string help = " (see 'keltrace --help')\n";
    // Number rows mostly sit one step outside a range, such as 16383 and 64549 for 16384 to 64548.
    // The bad emit and generate rows run without a buffer yet expect status 2, which proves that
    // arguments are checked before the buffer is looked for; otherwise they would report that none
    // is defined.
    const struct {
        bool defined; // a buffer is defined before the run
        std::vector<std::string> arguments;
        std::string line;
        int exitStatus;
    } cases[] = {
        {false, {"off"},
         "keltrace: cannot remove the system trace buffer: no system trace buffer is defined\n",
         1},
        {false, {"emit", "hello"},
         "keltrace: cannot write the event: no system trace buffer is defined\n", 1},
        {false, {"generate", "--rate", "0", "--size", "8", "--count", "1"},
         "keltrace: cannot write events: no system trace buffer is defined\n", 1},
        {true, {"on"}, "keltrace: cannot define the system trace buffer: one is already defined\n",
         1},
        {false, {"on", "--group", "no-such-group-for-kel"},
         "keltrace: cannot define the system trace buffer: unknown group "
         "'no-such-group-for-kel'\n",
         1},
        {false, {"on", "--size", "16383"},
         "keltrace: --size must be a number from 16384 to 64548: '16383'" + help, 2},
        {false, {"on", "--size", "64549"},
         "keltrace: --size must be a number from 16384 to 64548: '64549'" + help, 2},
        {false, {"on", "--size", "32k"},
         "keltrace: --size must be a number from 16384 to 64548: '32k'" + help, 2},
        {false, {"on", "--size"}, "keltrace: option '--size' needs a value" + help, 2},
        {false, {"on", "--blocks", "1"},
         "keltrace: --blocks must be a number from 2 to 1024: '1'" + help, 2},
        {false, {"on", "--blocks", "1025"},
         "keltrace: --blocks must be a number from 2 to 1024: '1025'" + help, 2},
        {false, {"on", "--flush-ms", "0"},
         "keltrace: --flush-ms must be a number from 1 to 60000: '0'" + help, 2},
        {false, {"on", "--flush-ms", "60001"},
         "keltrace: --flush-ms must be a number from 1 to 60000: '60001'" + help, 2},
        {false, {"on", "--bogus"}, "keltrace: invalid option '--bogus' for on" + help, 2},
        {false, {"status", "now"}, "keltrace: unexpected argument 'now'" + help, 2},
        {false, {"frobnicate"}, "keltrace: unknown command 'frobnicate'" + help, 2},
        {false, {}, "keltrace: missing command" + help, 2},
        {false, {"emit"}, "keltrace: emit needs the text of the event" + help, 2},
        {false, {"emit", "--major", "65536", "x"},
         "keltrace: --major must be a number from 0 to 65535: '65536'" + help, 2},
        {false, {"generate", "--rate", "10", "--size", "8"},
         "keltrace: generate needs either --count or --seconds" + help, 2},
        {false, {"generate", "--rate", "10", "--size", "8", "--count", "1", "--seconds", "1"},
         "keltrace: generate needs either --count or --seconds" + help, 2},
        {false, {"generate", "--size", "8", "--count", "1"},
         "keltrace: generate needs --rate and --size" + help, 2},
        {false, {"generate", "--rate", "10", "--size", "8157", "--count", "1"},
         "keltrace: --size must be a number from 0 to 8156: '8157'" + help, 2},
        {false, {"generate", "--rate", "10", "--size", "8", "--seconds", "-1"},
         "keltrace: --seconds must be a number of seconds such as 10 or 0.5: '-1'" + help, 2},
    };
    for (const auto& c : cases) {
        std::string command;
        for (const std::string& argument : c.arguments) {
            command += " " + argument;
        }
        SCOPED_TRACE("keltrace" + command);
        if (c.defined) {
            Define();
        }
        ProgramResult result = RunKeltrace(c.arguments);
        EXPECT_EQ(result.errors, c.line);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        // A failed command leaves the buffer as it was.
        FacilityAttachment probe{};
        // For a failed "on", such as the one with an unknown group, this shows that no buffer was
        // left behind. For the row with a buffer, it shows that the refused second definition did
        // not remove the first.
        EXPECT_EQ(AttachTraceBuffer(probe), c.defined ? FACILITY_OK : FACILITY_NOT_DEFINED);
        DetachTraceBuffer(probe);
        // The removal comes first in the condition, so it is tried for each row, and its failure
        // is accepted only where no buffer was defined. It stops the test otherwise, since a
        // leftover buffer would falsify the rows after it.
        ASSERT_TRUE(RemoveTraceBuffer(nullptr) == FACILITY_OK || !c.defined);
    }
}

// The user 65534 may neither write, read nor remove the buffer. Defining one is answered with
// "already defined" and not with a denial, so even a user without access learns that a buffer
// exists.
TEST_F(KeltraceErrors, AnotherUserIsDeniedInOneLine)
{
    Define();
    const struct {
        std::vector<std::string> arguments;
        std::string line;
    } cases[] = {
        {{"emit", "x"}, "keltrace: cannot write the event: permission denied\n"},
        {{"status"}, "keltrace: cannot read the system trace buffer: permission denied\n"},
        {{"off"}, "keltrace: cannot remove the system trace buffer: permission denied\n"},
        {{"on"}, "keltrace: cannot define the system trace buffer: one is already defined\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        // setpriv changes the user and group, then runs keltrace in its own place, so the output
        // and exit status are keltrace's. Clearing the supplementary groups keeps access from
        // coming through a group inherited from the test.
        std::vector<std::string> arguments = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                              StagedProgram("keltrace")};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ProgramResult result = RunProgram("/usr/bin/setpriv", arguments);
        EXPECT_EQ(result.errors, c.line);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.exitStatus, 1);
    }
    // The denied emit must not have been counted.
    EXPECT_EQ(Status().recordsWritten, 0u);
}

// keltrace run as nobody, with `arguments`.
ProgramResult KeltraceAsNobody(const std::vector<std::string>& arguments)
{
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                    StagedProgram("keltrace")};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return RunProgram("/usr/bin/setpriv", all);
}

// File permissions do not hold root back, so these refusals must come from a comparison of owners.
// Root may neither write into nor read from a buffer that another user defined, but may remove it.
TEST_F(KeltraceErrors, ABufferOfAnotherUserIsNamedAndNeitherFedNorReadByRoot)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    ProgramResult on = KeltraceAsNobody({"on"});
    ASSERT_EQ(on.exitStatus, 0) << on.errors;
    // The result points to storage that a later getpwuid or getpwnam call may overwrite, and it is
    // used again for `hint` below, so no such call should be added between them. A system without
    // an entry for this user gives null, and the message then shows the bare number.
    struct passwd* nobody = getpwuid(NOBODY);
    std::string owner = (nobody != nullptr ? std::string(nobody->pw_name) + " (65534)" : "65534");
    const std::string whose = "it belongs to " + owner + ", not to this user or root\n";
    const struct {
        std::vector<std::string> arguments;
        std::string line;
    } cases[] = {
        {{"status"}, "keltrace: cannot read the system trace buffer: " + whose},
        {{"status", "--json"}, "keltrace: cannot read the system trace buffer: " + whose},
        {{"emit", "root's", "secret"}, "keltrace: cannot write the event: " + whose},
        {{"generate", "--rate", "0", "--size", "8", "--count", "5"},
         "keltrace: cannot write events: " + whose},
        {{"on"}, "keltrace: cannot define the system trace buffer: one is already defined\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        ProgramResult result = RunKeltrace(c.arguments);
        EXPECT_EQ(result.errors, c.line);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.exitStatus, 1);
    }
    // Nor does root's spooler take it, in either mode: code 5, and standard error says whose.
    const std::string hint = "kelvard: the system trace buffer belongs to user " +
                             (nobody != nullptr ? std::string(nobody->pw_name) : "") +
                             " (uid 65534) and root's spooler uses only a buffer of root's; "
                             "'keltrace off' removes this one and 'keltrace on' defines root's\n";
    for (const char* mode : {"/T50", "/B64"}) {
        SCOPED_TRACE(mode);
        std::string directory = MakeTempDir();
        ProgramResult spooler = RunProgram(StagedProgram("kelvard"), {mode, "/F2"}, directory);
        // Removed before the checks, which need only the captured result, so a failing check
        // leaves no directory behind.
        RemoveTree(directory);
        EXPECT_EQ(spooler.exitStatus, 5) << spooler.output;
        EXPECT_NE(spooler.output.find("Unable get STDA. rc=5\n"), std::string::npos)
            << spooler.output;
        EXPECT_EQ(spooler.errors, hint);
    }
    // Asked as the owner, because root is refused. No records written shows that root's emit and
    // generate left nothing behind, and no synchronous reader shows that the spooler did not
    // register itself.
    ProgramResult seen = KeltraceAsNobody({"status", "--json"});
    EXPECT_EQ(seen.exitStatus, 0) << seen.errors;
    EXPECT_EQ(JsonField(seen.output, "recordsWritten"), "0");
    EXPECT_EQ(JsonField(seen.output, "synchronousReader"), "null");
    EXPECT_EQ(JsonField(seen.output, "owner"), "65534");
    // Root may still remove it.
    ProgramResult off = RunKeltrace({"off"});
    EXPECT_EQ(off.exitStatus, 0) << off.errors;
    EXPECT_EQ(RunKeltrace({"status"}).output, "defined: no\n");
}

// A lock that is not released must give an error naming its holder, and must not make the command
// hang. Removal has to work regardless, since it is the way out of such a state.
TEST_F(KeltraceErrors, AWedgedLockIsNamedInOneLineAndOffRemovesTheBufferAnyway)
{
    const std::string write = "keltrace: cannot write the event: its lock is held by process ";
    const std::string read = "keltrace: cannot read the system trace buffer: its lock is held by "
                             "process ";
    // A holder stopped inside the lock.
    Define();
    pid_t holder = StartStoppedLockHolder();
    ASSERT_GT(holder, 0) << "the child did not stop inside the lock";
    const std::string stopped = std::to_string(holder) + ", which is stopped\n";
    ProgramResult emit = RunKeltrace({"emit", "x"});
    EXPECT_EQ(emit.errors, write + stopped);
    EXPECT_EQ(emit.exitStatus, 1);
    ProgramResult status = RunKeltrace({"status"});
    EXPECT_EQ(status.errors, read + stopped);
    EXPECT_EQ(status.output, "");
    EXPECT_EQ(status.exitStatus, 1);
    // Run while the holder is still stopped inside the lock, so removal cannot depend on getting
    // it.
    ProgramResult off = RunKeltrace({"off"});
    EXPECT_EQ(off.errors, "");
    EXPECT_EQ(off.exitStatus, 0);
    EXPECT_EQ(RunKeltrace({"status"}).output, "defined: no\n");
    // The holder goes on only after its buffer was removed, and must still end with 0.
    EXPECT_EQ(ContinueLockHolder(holder), 0);

    // Words written over the lock: one naming a live process that never lets go, one naming
    // no thread at all, and garbage in the offsets too.
    const struct {
        uint32_t word;
        bool breakOffsets;
        int emitStatus;
        const char* name;
    } words[] = {
        {1, false, 1, "process 1"},
        {0xFFFFFFFFu, false, 0, "every bit"},
        {0xFFFFFFFFu, true, 0, "every bit, and the offsets broken"},
    };
    for (const auto& w : words) {
        SCOPED_TRACE(w.name);
        Define();
        ASSERT_EQ(AttachTraceBuffer(trace), FACILITY_OK);
        // keltrace is started only after this process has detached, so the store needs no ordering
        // against other threads.
        __atomic_store_n(&TraceBufferControl(trace)->lockWord, w.word, __ATOMIC_RELAXED);
        if (w.breakOffsets) {
            // Sets the eight bytes from offset 8 of the STDA and the ring's filling block number
            // to all ones, values that cannot be used as they stand, so the emit that follows has
            // to recover from them.
            memset(TraceBufferStda(trace) + 8, 0xFF, 8);
            TraceBufferRing(trace)->fillingBlock = 0xFFFFFFFFu;
        }
        DetachTraceBuffer(trace);
        emit = RunKeltrace({"emit", "x"});
        EXPECT_EQ(emit.exitStatus, w.emitStatus) << emit.errors;
        if (w.emitStatus != 0) {
            // The time waited differs from run to run, so only the text before it and the " ms"
            // after it are compared.
            EXPECT_EQ(emit.errors.rfind(write + "1 for ", 0), 0u) << emit.errors;
            EXPECT_EQ(emit.errors.substr(emit.errors.size() - 4), " ms\n") << emit.errors;
        } else {
            EXPECT_EQ(emit.errors, "");
            status = RunKeltrace({"status"});
            EXPECT_EQ(status.exitStatus, 0) << status.errors;
            // Exactly one record shows that the emit which took over the lock really stored its
            // event, and that the buffer can be read again afterwards.
            EXPECT_NE(status.output.find("records written: 1\n"), std::string::npos)
                << status.output;
        }
        // Needed between rows as well: the next Define() would otherwise meet a buffer that
        // already exists.
        off = RunKeltrace({"off"});
        EXPECT_EQ(off.errors, "");
        EXPECT_EQ(off.exitStatus, 0);
    }
}

} // namespace
