// libFuzzer target: any bytes as a trace file, formatted as text and as JSON with
// --keep-going. The decoder must not crash, and its JSON must stay valid.
#include "tools/kelfmt/kelfmt.h"
#include "tools/kelfmt/outputsink.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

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
    return 0;
}
