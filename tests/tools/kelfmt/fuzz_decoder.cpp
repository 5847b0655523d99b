// libFuzzer target: any bytes as a trace file, formatted as text and as JSON with
// --keep-going, and written as a trace-cmd file. The decoder must not crash, its JSON must stay
// valid, and the trace-cmd file, which its readers trust, must read back with libtracecmd
// with every event printed.
#include "tests/tools/kelfmt/tracedatreadback.h"
#include "tools/kelfmt/kelfmt.h"
#include "tools/kelfmt/outputsink.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <unistd.h>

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

    // The trace-cmd file of the input, in memory (it is written through to its disk), removed
    // once read back.
    static const std::string traceDat = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                                               : "/tmp") +
                                        "/kelfmt-fuzz-" + std::to_string(getpid()) + ".dat";
    options.json = false;
    options.traceDatPath = traceDat;
    out.kept = nullptr;
    RunKelfmtOnImages(options, &image, 1, out, err);
    if (access(traceDat.c_str(), F_OK) == 0) {
        ReadTraceDat(traceDat);
        unlink(traceDat.c_str());
    }
    return 0;
}
