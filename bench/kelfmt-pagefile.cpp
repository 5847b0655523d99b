// The kernel page trace of bench/kelfmt-pages: the pages an ftrace instance holds, read from each
// CPU's per_cpu/cpuN/trace_pipe_raw a page at a time, ordered by their header's time, written as
// kernel page records into one synchronous spool file beside the event
// formats of the instance's enabled events, its page format, a clock record and the kernel's
// saved names. Built with the test fixtures that lay out records, blocks and spool files.
//   kelfmt-pagefile INSTANCE OUTPUT SYSTEM:EVENT...
#include "tests/tools/kelfmt/fixtures.h"
#include "tests/tools/kelfmt/kernelfixtures.h"
#include "tests/tools/kelfmt/kernelpagefixtures.h"
#include "tracefile/record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

std::string ReadText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

uint64_t Now(clockid_t clock)
{
    struct timespec now;
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: kelfmt-pagefile INSTANCE OUTPUT SYSTEM:EVENT...\n");
        return 2;
    }
    std::string instance = argv[1];
    std::vector<std::string> records;
    uint64_t sequence = 0;
    for (int i = 3; i < argc; i++) {
        std::string name = argv[i];
        size_t colon = name.find(':');
        if (colon == std::string::npos) {
            fprintf(stderr, "kelfmt-pagefile: %s is not SYSTEM:EVENT\n", argv[i]);
            return 2;
        }
        std::string system = name.substr(0, colon);
        std::string text = ReadText(instance + "/events/" + system + "/" +
                                    name.substr(colon + 1) + "/format");
        size_t at = text.find("\nID: ");
        if (at == std::string::npos) {
            fprintf(stderr, "kelfmt-pagefile: no format of %s\n", argv[i]);
            return 1;
        }
        uint16_t id = static_cast<uint16_t>(atoi(text.c_str() + at + 5));
        records.push_back(KernelFormatRecord(sequence++, text, id, 8, system));
    }
    records.push_back(PageFormatRecord(sequence++, ReadText(instance + "/events/header_page")));
    // The instance's clock is taken to be the default, local: close to CLOCK_MONOTONIC.
    records.push_back(ClockRecord(sequence++, Now(CLOCK_MONOTONIC), Now(CLOCK_REALTIME)));
    std::string names = ReadText("/sys/kernel/tracing/saved_cmdlines");
    for (size_t at = 0; at < names.size();) {
        size_t end = names.rfind('\n', at + 4096 < names.size() ? at + 4096 : names.size());
        end = end == std::string::npos || end < at ? names.size() : end + 1;
        records.push_back(
            NamesRecord(sequence++, KERNEL_NAMES_COMMANDS, names.substr(at, end - at)));
        at = end;
    }
    long cpus = sysconf(_SC_NPROCESSORS_CONF);
    std::vector<int> readers;
    for (long cpu = 0; cpu < cpus; cpu++) {
        std::string path = instance + "/per_cpu/cpu" + std::to_string(cpu) + "/trace_pipe_raw";
        readers.push_back(open(path.c_str(), O_RDONLY | O_NONBLOCK));
    }
    size_t pageSize = static_cast<size_t>(getpagesize());
    std::string page(pageSize, '\0');
    struct PageRead {
        uint64_t time; // of its header
        uint16_t cpu;
        std::string bytes;
    };
    std::vector<PageRead> pagesRead;
    for (bool any = true; any;) {
        any = false;
        for (long cpu = 0; cpu < cpus; cpu++) {
            if (readers[cpu] < 0) {
                continue;
            }
            ssize_t got = read(readers[cpu], &page[0], pageSize);
            if (got <= 0) {
                close(readers[cpu]);
                readers[cpu] = -1;
                continue;
            }
            any = true;
            uint64_t time = 0;
            memcpy(&time, page.data(), sizeof time);
            pagesRead.push_back(PageRead{time, static_cast<uint16_t>(cpu),
                                    page.substr(0, static_cast<size_t>(got))});
        }
    }
    // The CPUs' buffers reach back over different spans; keltrace's passes over all CPUs
    // write the pages about in the order of their times, so they are ordered here by them.
    std::stable_sort(pagesRead.begin(), pagesRead.end(),
                     [](const PageRead& a, const PageRead& b) { return a.time < b.time; });
    for (const PageRead& each : pagesRead) {
        records.push_back(KernelPageRecord(sequence++, each.cpu, each.bytes,
                                           static_cast<uint32_t>(pageSize)));
    }
    size_t pages = pagesRead.size();
    std::string file = PackedSyncSpoolFile(records);
    FILE* output = fopen(argv[2], "wb");
    if (output == nullptr || fwrite(file.data(), 1, file.size(), output) != file.size() ||
        fclose(output) != 0) {
        perror(argv[2]);
        return 1;
    }
    printf("%zu pages\n", pages);
    return 0;
}
