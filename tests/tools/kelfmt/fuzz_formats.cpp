// libFuzzer target: a kernel event format made from the input and events for it, formatted as
// text and as JSON. The input is the format's text up to its first NUL byte, then events, each
// a 16-bit length and that many bytes of event data (whose first two bytes become the format's
// id, so that the events are printed by it). Nothing may crash; reads past what the checks allow
// fault at the guard page behind each event, and a division by zero raises SIGFPE, so the fuzzer
// sees what the library is let to do wrongly. The JSON must stay valid.
#include "tests/tools/kelfmt/fixtures.h"
#include "tests/tools/kelfmt/kernelfixtures.h"
#include "tools/kelfmt/kelfmt.h"
#include "tools/kelfmt/outputsink.h"
#include "tracefile/record.h"
#include "tracefile/traceblock.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The id the text names, so that events and format record agree with it.
uint16_t NamedId(const std::string& text)
{
    size_t at = text.find("ID: ");
    return at == std::string::npos ? 0 : static_cast<uint16_t>(atoi(text.c_str() + at + 4));
}

// A joined file of trace blocks: the format record, then the events, as many as fit.
std::string FileOf(const std::string& text, const uint8_t* events, size_t size)
{
    uint16_t id = NamedId(text);
    std::vector<std::string> blocks;
    // The scheduler's formats under their own system, where kelfmt's own printer takes them.
    bool scheduler = text.find("name: sched_") != std::string::npos;
    std::vector<std::string> records = {
        KernelFormatRecord(0, text, id, 8, scheduler ? "sched" : "sample")};
    size_t bytes = records[0].size();
    uint64_t sequence = 1;
    size_t at = 0;
    while (at + 2 <= size && blocks.size() < 4) {
        uint16_t length;
        memcpy(&length, events + at, sizeof length);
        at += 2;
        length = static_cast<uint16_t>(length % (TRACE_RECORD_MAX_PAYLOAD - 64));
        size_t taken = size - at < length ? size - at : length;
        std::string data(reinterpret_cast<const char*>(events + at), taken);
        at += taken;
        if (data.size() >= 2) {
            memcpy(&data[0], &id, sizeof id);
        }
        std::string record = RawKernelRecord(sequence++, data, "sample:fuzz");
        if (bytes + record.size() > TRACE_BLOCK_MAX_SIZE - TRACE_BLOCK_HEADER_SIZE) {
            blocks.push_back(MakeBlock(records));
            records.clear();
            bytes = 0;
        }
        records.push_back(record);
        bytes += record.size();
    }
    blocks.push_back(MakeBlock(records));
    return JoinedFile(blocks);
}

} // namespace

// Each format is parsed in a child process first; a small quarantine keeps this process small,
// and its forks quick.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=16";
}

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
    const uint8_t* end = static_cast<const uint8_t*>(memchr(data, 0, size));
    size_t textLength = end != nullptr ? static_cast<size_t>(end - data) : size;
    if (textLength > TRACE_RECORD_MAX_PAYLOAD - 64) {
        return 0;
    }
    std::string text(reinterpret_cast<const char*>(data), textLength);
    size_t rest = end != nullptr ? size - textLength - 1 : 0;
    std::string file = FileOf(text, data + size - rest, rest);
    InputImage image{"fuzz", reinterpret_cast<const uint8_t*>(file.data()), file.size()};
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
    return 0;
}
