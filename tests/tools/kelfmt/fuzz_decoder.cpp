// libFuzzer target: any bytes as a trace file, formatted as text, as JSON and as the kernel's
// trace-file text with --keep-going, and written as a trace-cmd file. The decoder must not
// crash, its JSON must stay valid, the header of its ftrace text must count the event lines
// that follow, and the trace-cmd file, which its readers trust, must read back with libtracecmd
// with every event printed.
//
// The trace blocks' and copies' checksums keep most changed bytes from ever reaching the
// records, so the same bytes are also taken as kernel pages: cut into payloads of a page record
// (8 bytes of cpu, flags and page size, then the page), each put in a sound trace block beside
// a real page format, a clock and names, and a read mark after every page. The
// seed of real pages (bad-kernel-page-payloads.bin) is payloads of pages read from the kernel
// laid back to back.
#include "tests/tools/kelfmt/fixtures.h"
#include "tests/tools/kelfmt/kernelfixtures.h"
#include "tests/tools/kelfmt/kernelpagefixtures.h"
#include "tests/tools/kelfmt/tracedatreadback.h"
#include "tools/kelfmt/kelfmt.h"
#include "tools/kelfmt/outputsink.h"
#include "tracefile/record.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t PAYLOAD_BYTES = 8 + TEST_PAGE_SIZE;

std::string WrappedAsPages(const uint8_t* data, size_t size)
{
    // No event formats: each is parsed in a child process first, which would slow every run
    // many times over, and the printing of fields is fuzzed by kelfmt_fuzz_formats. The events
    // of the pages are shown in hexadecimal.
    std::vector<std::string> records = {PageFormatRecord(0), ClockRecord(1, 0, BASE_TIME),
                                        NamesRecord(2, KERNEL_NAMES_COMMANDS, "1 init\n")};
    uint64_t sequence = 3;
    for (size_t at = 0; at < size && records.size() < 64; at += PAYLOAD_BYTES) {
        size_t length = size - at < PAYLOAD_BYTES ? size - at : PAYLOAD_BYTES;
        std::string payload(reinterpret_cast<const char*>(data + at), length);
        uint16_t cpu = length >= 2 ? static_cast<uint16_t>(static_cast<uint8_t>(payload[0]) |
                                                           static_cast<uint8_t>(payload[1]) << 8)
                                   : 0;
        records.push_back(MakeRecord(RecordFields{RECORD_KIND_KERNEL_PAGE, 1, 0, cpu, 300, 301,
                                                  sequence, BASE_TIME + sequence},
                                     payload));
        sequence++;
        records.push_back(ReadMarkRecord(sequence, static_cast<uint64_t>(at) * 1000));
        sequence++;
    }
    return PackedSyncSpoolFile(records);
}

// The ftrace text's header counts the lines of events behind it: those that are neither
// comments nor the kernel's lines of lost events.
void CheckFtraceCount(const std::string& text)
{
    static const char label[] = "# entries-in-buffer/entries-written: ";
    size_t at = text.find(label);
    if (at == std::string::npos) {
        abort();
    }
    uint64_t entries = strtoull(text.c_str() + at + sizeof label - 1, nullptr, 10);
    uint64_t lines = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        if (text[start] != '#' && text.compare(start, 4, "CPU:") != 0) {
            lines++;
        }
        start = end + 1;
    }
    if (lines != entries) {
        abort();
    }
}

// As text, as JSON and as ftrace text, and with `traceDat` as a trace-cmd file too.
void FormatBoth(const uint8_t* data, size_t size, OutputSink& out, OutputSink& err,
                bool traceDat)
{
    InputImage image{"fuzz", data, size};
    KelfmtOptions options{false, false, true, true, {}, {}, false, 0, false, 0, {}};
    out.kept = nullptr;
    RunKelfmtOnImages(options, &image, 1, out, err);

    std::string json;
    options.json = true;
    out.kept = &json;
    RunKelfmtOnImages(options, &image, 1, out, err);
    FlushOutput(out);
    if (!nlohmann::json::accept(json)) {
        abort();
    }
    options.json = false;
    options.ftrace = true;
    std::string ftrace;
    out.kept = &ftrace;
    RunKelfmtOnImages(options, &image, 1, out, err);
    FlushOutput(out);
    CheckFtraceCount(ftrace);
    options.ftrace = false;

    if (!traceDat) {
        return;
    }
    // The trace-cmd file of the input, in memory (it is written through to its disk), removed
    // once read back.
    static const std::string path = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                                           : "/tmp") +
                                    "/kelfmt-fuzz-" + std::to_string(getpid()) + ".dat";
    options.json = false;
    options.traceDatPath = path;
    out.kept = nullptr;
    RunKelfmtOnImages(options, &image, 1, out, err);
    if (access(path.c_str(), F_OK) == 0) {
        ReadTraceDat(path);
        unlink(path.c_str());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static OutputSink out;
    static OutputSink err;
    static bool ready = false;
    if (!ready) {
        InitOutputSink(out, -1, nullptr, "standard output");
        InitOutputSink(err, -1, nullptr, "standard error");
        ready = true;
    }
    // The file of whole inputs seldom holds a page, behind their checksums: the pages' does.
    FormatBoth(data, size, out, err, false);
    std::string pages = WrappedAsPages(data, size);
    FormatBoth(reinterpret_cast<const uint8_t*>(pages.data()), pages.size(), out, err, true);
    return 0;
}
