// Kernel event formats are outside input: a crafted format, or event data that does not fit its
// format, never makes kelfmt crash, hang or print bytes from beyond the event. What it cannot
// print safely is shown in hexadecimal, as an event without its format is.
#include "tests/tools/kelfmt/fixtures.h"
#include "tests/tools/kelfmt/kelfmtrun.h"
#include "tests/tools/kelfmt/kernelfixtures.h"
#include "tests/support/files.h"
#include "tracefile/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The format's text, its record and the event's common_type must all carry this id, which ties the
// event to its format.
constexpr uint16_t BLOB_ID = 710;

// The fields of the crafted event: two counts, a dynamic string (absolute and relative), a
// fixed array, and a dynamic string whose location word has no length (2 bytes).
const char* const BLOB_FIELDS =
    "\tfield:unsigned int len;\toffset:8;\tsize:4;\tsigned:0;\n"
    "\tfield:unsigned int divisor;\toffset:12;\tsize:4;\tsigned:0;\n"
    "\tfield:__data_loc char[] name;\toffset:16;\tsize:4;\tsigned:0;\n"
    "\tfield:__rel_loc char[] rel;\toffset:20;\tsize:4;\tsigned:0;\n"
    "\tfield:unsigned char buf[16];\toffset:24;\tsize:16;\tsigned:0;\n"
    "\tfield:__data_loc char[] small;\toffset:40;\tsize:2;\tsigned:0;\n";

// Where the blob's dynamic string lies: behind the fixed fields, "worker" and its zero.
constexpr uint32_t NAME_AT = 44;
// The high 16 bits are the length and the low 16 the offset from the start of the event, common
// fields included: 0x0007002C means the 7 bytes from 44 to 50, the last of the 51-byte event.
constexpr uint32_t NAME_LOCATION = 7u << 16 | NAME_AT;
// A relative location counts from the end of its own field (offset 24).
constexpr uint32_t REL_LOCATION = 7u << 16 | (NAME_AT - 24);

// Cases fill this by position, so the order of the members matters. A case that gives only the
// first two values keeps locations that point at the real string. `small` has room for an offset
// only, not for a length.
struct Blob {
    uint32_t len;
    uint32_t divisor;
    uint32_t name = NAME_LOCATION;
    uint32_t rel = REL_LOCATION;
    uint16_t small = NAME_AT;
};

// Lays the values out at the offsets BLOB_FIELDS declares, less the 8 common bytes that EventData
// puts in front. The two must change together, or the formats would read other bytes than the
// cases expect.
std::string BlobFields(const Blob& blob)
{
    std::string buf;
    for (int i = 0; i < 16; i++) {
        // Each byte equals its index, so an expected value shows which bytes were read: buf[5] is
        // 5, and the first 4-byte count is 0x03020100, or 50462976.
        buf += static_cast<char>(i);
    }
    // `small` ends at 42, so two zero bytes bring the string to NAME_AT. The explicit length 7
    // keeps the string's own zero byte, which NAME_LOCATION counts.
    return Bytes32(blob.len) + Bytes32(blob.divisor) + Bytes32(blob.name) + Bytes32(blob.rel) +
           buf + Bytes16(blob.small) + std::string(2, '\0') + std::string("worker\0", 7);
}

std::string BlobFormat(const std::string& printFormat)
{
    return FormatText("blob", BLOB_ID, BLOB_FIELDS, printFormat);
}

// A refused format and an event that does not fit an accepted one give the same hexadecimal line,
// so `formatRefused` is kept apart from `fields`: only the count of formats on standard error
// tells the two apart.
struct CraftedCase {
    const char* what;
    std::string printFormat; // behind "print fmt: "
    Blob blob;
    std::string fields;      // what the line shows; empty: the data in hexadecimal
    bool formatRefused;      // the format itself is not taken
};

using KelfmtCraftedKernel = KelfmtTest;

TEST_F(KelfmtCraftedKernel, WhatCannotBePrintedSafelyIsShownInHexadecimal)
{
    // Reach is measured against the 51-byte event, in which buf starts at 24. A hex string of 100
    // bytes from there would end at 124; the relative string given 40 would start at 24 + 40 = 64;
    // the relative bitmask starts inside, at 44, but its 20 bytes would end at 64. A zero divisor
    // in the event leaves the format accepted, while the constant 1 / 0 has the format itself
    // refused.
    const std::vector<CraftedCase> cases = {
        {"a hex dump within the event", "\"buf=%s\", __print_hex(REC->buf, REC->len)", {4, 1},
         "buf=00 01 02 03", false},
        {"a hex dump far beyond the event", "\"buf=%s\", __print_hex(REC->buf, REC->len)",
         {0xFFFFFFFFu, 1}, "", false},
        {"a hex dump of 256 KB", "\"buf=%s\", __print_hex(REC->buf, REC->len)",
         {256u << 10, 1}, "", false},
        {"a hex string beyond the event", "\"buf=%s\", __print_hex_str(REC->buf, REC->len)",
         {100, 1}, "", false},
        {"a dynamic hex dump beyond the event",
         "\"name=%s\", __print_hex(__get_dynamic_array(name), REC->len)", {64, 1}, "", false},
        {"an array of counts beyond the event",
         "\"a=%s\", __print_array(REC->buf, REC->len, 4)", {1u << 20, 1}, "", false},
        {"an array within the event", "\"a=%s\", __print_array(REC->buf, REC->len, 4)", {2, 1},
         "a=50462976 117835012", false},
        {"a division by a count", "\"q=%u\", REC->len / REC->divisor", {100, 7}, "q=14", false},
        {"a division by zero", "\"q=%u\", REC->len / REC->divisor", {100, 0}, "", false},
        {"a remainder of zero", "\"r=%u\", REC->len % REC->divisor", {100, 0}, "", false},
        {"a division the event guards", "\"q=%u\", REC->divisor ? REC->len / REC->divisor : 0",
         {100, 0}, "q=0", false},
        {"a division of constants by zero", "\"q=%d\", 1 / 0", {0, 0}, "", true},
        {"an index within the array", "\"b=%u\", REC->buf[REC->len]", {5, 1}, "b=5", false},
        {"an index far beyond the array", "\"b=%u\", REC->buf[REC->len]", {0x80000000u, 1}, "",
         false},
        {"a dynamic string", "\"n=%s\", __get_str(name)", {0, 0}, "n=worker", false},
        {"a relative string", "\"n=%s\", __get_rel_str(rel)", {0, 0}, "n=worker", false},
        {"a relative string beyond the event", "\"n=%s\", __get_rel_str(rel)",
         {0, 0, NAME_LOCATION, 7u << 16 | 40}, "", false},
        {"a bitmask of a location without a length", "\"m=%s\", __get_bitmask(small)",
         {0, 0, NAME_LOCATION, REL_LOCATION, 0xFFFF}, "", false},
        {"a relative bitmask beyond the event", "\"m=%s\", __get_rel_bitmask(rel)",
         {0, 0, NAME_LOCATION, 20u << 16 | 20}, "", false},
        {"the length of a relative array", "\"l=%u\", __get_rel_dynamic_array_len(rel)", {0, 0},
         "", true},
        {"a width taken from the event", "\"w=%*u\", REC->len, REC->divisor",
         {100000000, 1}, "", false},
        {"a small width taken from the event", "\"w=%*u\", REC->len, REC->divisor", {4, 1},
         "w=   1", false},
        {"a precision taken from the event", "\"n=%.*s\", REC->len, __get_str(name)", {3, 1},
         "n=wor", false},
        {"a negative precision taken from the event", "\"n=%.*s\", REC->len, __get_str(name)",
         {0xFFFFFFFFu, 1}, "", false},
        {"a huge fixed width", "\"w=%99999999u\", REC->len", {1, 1}, "", true},
        {"a wide-character string", "\"n=%ls\", __get_str(name)", {0, 0}, "", true},
        {"flags of a field that is not there",
         "\"f=%s\", __print_flags(REC->nothing, \"|\", { 1, \"one\" })", {1, 1}, "", true},
        {"a cpumask of a field that is not there", "\"c=%s\", __get_cpumask(nothing)", {1, 1},
         "", true},
    };
    for (const CraftedCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string data = EventData(BLOB_ID, BlobFields(c.blob));
        WriteWholeFile("TRACEBUF.000",
                       AsyncSpoolFile(PlainStda({KernelFormatRecord(0, BlobFormat(c.printFormat),
                                                                    BLOB_ID),
                                                 RawKernelRecord(1, data, "sample:blob")})));
        // The bytes that went into the record are expected back. At 51 bytes they stay below the
        // limit of HexShown, so the whole event is compared, as 102 digits.
        std::string shown =
            c.fields.empty() ? "[format not in the input] " + HexShown(data) : c.fields;
        ProgramResult run = Kelfmt({"TRACEBUF.000"});
        EXPECT_EQ(run.exitStatus, 0) << run.errors;
        // The sequence must be the event record's own, 1, because the time is worked out from it.
        // Comparing the whole output also rules out extra lines.
        EXPECT_EQ(run.output, KernelLine(1, "blob", shown));
        // The line end in the shorter text matters: without it, the text would also be found in a
        // line that goes on with "(1 not understood)".
        EXPECT_NE(run.errors.find(c.formatRefused ? "kernel event formats: 1 (1 not understood)\n"
                                                  : "kernel event formats: 1\n"),
                  std::string::npos)
            << run.errors;
        ProgramResult json = Kelfmt({"--json", "TRACEBUF.000"});
        EXPECT_EQ(json.exitStatus, 0) << json.errors;
        if (c.fields.empty()) {
            EXPECT_NE(json.output.find("\"fields\":null,\"data\":\""), std::string::npos)
                << json.output.substr(0, 2000);
        }
        // Dumping the 256 KB case would take more than 500,000 digits, far over this limit.
        EXPECT_LT(json.output.size(), 4096u) << "nothing from beyond the event";
    }
}

// Format text goes to the library's parser only when it is printable text: NUL bytes and other
// control bytes are refused before, whichever events are selected.
TEST_F(KelfmtCraftedKernel, FormatTextThatIsNotPrintableIsRefused)
{
    const std::string good = BlobFormat("\"len=%u\", REC->len");
    // Explicit lengths keep the NUL bytes, at which a plain literal would end. In the second case
    // two of them replace the space and the R of " REC->len", so the text keeps its length.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"NUL bytes in the text", std::string("name: blob\0\0\0ID: 710\n", 20) + good},
        {"a NUL byte in the print format",
         good.substr(0, good.size() - 10) + std::string("\0\0", 2) + good.substr(good.size() - 8)},
        {"an escape byte", good.substr(0, 20) + "\x1b[2J" + good.substr(20)},
        {"bytes above ASCII", good.substr(0, 30) + "\xff\xfe" + good.substr(30)},
        {"no text at all", std::string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        std::string data = EventData(BLOB_ID, BlobFields({3, 1}));
        WriteWholeFile("TRACEBUF.000",
                       AsyncSpoolFile(PlainStda({KernelFormatRecord(0, c.second, BLOB_ID),
                                                 UserRecord(1, "still here"),
                                                 RawKernelRecord(2, data, "sample:blob")})));
        // No kernel event is selected here, yet the format must still be counted as not
        // understood: the check does not depend on an event that needs the format.
        ProgramResult users = Kelfmt({"-e", "user", "TRACEBUF.000"});
        EXPECT_EQ(users.exitStatus, 0) << users.errors;
        EXPECT_EQ(ShownTexts(users.output), std::vector<std::string>{"still here"});
        EXPECT_NE(users.errors.find("kernel event formats: 1 (1 not understood)\n"),
                  std::string::npos)
            << users.errors;
        ProgramResult all = Kelfmt({"TRACEBUF.000"});
        EXPECT_EQ(all.exitStatus, 0) << all.errors;
        EXPECT_NE(all.output.find(KernelLine(2, "blob", "[format not in the input] " +
                                                            HexShown(data))),
                  std::string::npos)
            << all.output;
    }
    // The same format as text prints the event.
    std::string data = EventData(BLOB_ID, BlobFields({3, 1}));
    // This is the control for the loop above: the same format and data print normally, so the
    // refusals come from the altered text and not from the blob itself.
    WriteWholeFile("TRACEBUF.000",
                   AsyncSpoolFile(PlainStda({KernelFormatRecord(0, good, BLOB_ID),
                                             RawKernelRecord(1, data, "sample:blob")})));
    ProgramResult run = Kelfmt({"TRACEBUF.000"});
    EXPECT_EQ(run.output, KernelLine(1, "blob", "len=3"));
}

} // namespace
