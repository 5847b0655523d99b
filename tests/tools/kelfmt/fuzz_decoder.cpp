// libFuzzer target: any bytes as a trace file, formatted as text and as JSON with
// --keep-going. The decoder must not crash, and its JSON must stay valid.
//
// The trace blocks' and copies' checksums keep most changed bytes from ever reaching the
// records, so the same bytes are also taken as kernel pages: cut into payloads of a page record
// (8 bytes of cpu, flags and page size, then the page), each put in a sound trace block beside
// a real page format, event formats, a clock and names, and a read mark after every page. The
// seed of real pages (bad-kernel-page-payloads.bin) is payloads of pages read from the kernel
// laid back to back.
#include "tests/tools/kelfmt/fixtures.h"
#include "tests/tools/kelfmt/kernelfixtures.h"
#include "tests/tools/kelfmt/kernelpagefixtures.h"
#include "tools/kelfmt/kelfmt.h"
#include "tools/kelfmt/outputsink.h"
#include "tracefile/record.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr size_t PAYLOAD_BYTES = 8 + TEST_PAGE_SIZE;

// The event formats of the kernel pages in the seed: this kernel's sched_switch (its print
// format shortened) and sched_wakeup, as tracefs lists them.
const char SWITCH_FORMAT[] =
    "name: sched_switch\nID: 361\nformat:\n"
    "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
    "\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;\n"
    "\tfield:unsigned char common_preempt_count;\toffset:3;\tsize:1;\tsigned:0;\n"
    "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n\n"
    "\tfield:char prev_comm[16];\toffset:8;\tsize:16;\tsigned:0;\n"
    "\tfield:pid_t prev_pid;\toffset:24;\tsize:4;\tsigned:1;\n"
    "\tfield:int prev_prio;\toffset:28;\tsize:4;\tsigned:1;\n"
    "\tfield:long prev_state;\toffset:32;\tsize:8;\tsigned:1;\n"
    "\tfield:char next_comm[16];\toffset:40;\tsize:16;\tsigned:0;\n"
    "\tfield:pid_t next_pid;\toffset:56;\tsize:4;\tsigned:1;\n"
    "\tfield:int next_prio;\toffset:60;\tsize:4;\tsigned:1;\n\n"
    "print fmt: \"prev_comm=%s prev_pid=%d prev_prio=%d ==> next_comm=%s next_pid=%d "
    "next_prio=%d\", REC->prev_comm, REC->prev_pid, REC->prev_prio, REC->next_comm, "
    "REC->next_pid, REC->next_prio\n";
const char WAKEUP_FORMAT[] =
    "name: sched_wakeup\nID: 359\nformat:\n"
    "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
    "\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;\n"
    "\tfield:unsigned char common_preempt_count;\toffset:3;\tsize:1;\tsigned:0;\n"
    "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n\n"
    "\tfield:char comm[16];\toffset:8;\tsize:16;\tsigned:0;\n"
    "\tfield:pid_t pid;\toffset:24;\tsize:4;\tsigned:1;\n"
    "\tfield:int prio;\toffset:28;\tsize:4;\tsigned:1;\n"
    "\tfield:int target_cpu;\toffset:32;\tsize:4;\tsigned:1;\n\n"
    "print fmt: \"comm=%s pid=%d prio=%d target_cpu=%03d\", REC->comm, REC->pid, REC->prio, "
    "REC->target_cpu\n";

std::string WrappedAsPages(const uint8_t* data, size_t size)
{
    std::vector<std::string> records = {
        KernelFormatRecord(0, SWITCH_FORMAT, 361, 8, "sched"),
        KernelFormatRecord(1, WAKEUP_FORMAT, 359, 8, "sched"), PageFormatRecord(2),
        ClockRecord(3, 0, BASE_TIME), NamesRecord(4, KERNEL_NAMES_COMMANDS, "1 init\n")};
    uint64_t sequence = 5;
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
    std::vector<std::string> blocks;
    std::vector<std::string> block;
    size_t bytes = 64;
    for (const std::string& record : records) {
        if (bytes + record.size() > 64512) {
            blocks.push_back(MakeBlock(block));
            block.clear();
            bytes = 64;
        }
        block.push_back(record);
        bytes += record.size();
    }
    blocks.push_back(MakeBlock(block));
    return SyncSpoolFile(blocks);
}

void FormatBoth(const uint8_t* data, size_t size, OutputSink& out, OutputSink& err)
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
    FormatBoth(data, size, out, err);
    std::string pages = WrappedAsPages(data, size);
    FormatBoth(reinterpret_cast<const uint8_t*>(pages.data()), pages.size(), out, err);
    return 0;
}
