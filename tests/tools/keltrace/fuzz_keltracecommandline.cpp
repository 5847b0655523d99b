// libFuzzer target: any bytes as keltrace's command line, split into words at NUL and newline
// (the first word is the command). The words go through keltrace's own parsing; a kernel
// command line that is taken then has its -e names resolved against a small catalog and its
// filters planned, and a list pattern is matched against that catalog, as the run does with the
// kernel's. Nothing may crash, and what was taken must hold what the run relies on.
#include "tests/support/fuzzcommandline.h"
#include "tools/keltrace/keltrace.h"
#include "tools/keltrace/kernelfilterplan.h"
#include "tools/keltrace/kernelmatch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <unistd.h>
#include <vector>

constexpr size_t MAX_WORDS = 64;

static void Fail(const char* what)
{
    fprintf(stderr, "keltrace command line fuzz: %s\n", what);
    abort();
}

// The lines of usage errors go to /dev/null: they are the same on every input. Only the
// stream the parser prints on is replaced; libFuzzer's and the sanitizers' reports still reach
// file descriptor 2.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FILE* sink = fopen("/dev/null", "w");
    if (sink != nullptr) {
        stderr = sink;
    }
    return 0;
}

static const KernelCatalog& Catalog()
{
    static const KernelCatalog catalog{{
        {"coredump", "coredump"},
        {"irq", "irq_handler_entry"},
        {"irq", "irq_handler_exit"},
        {"net", "xmit"},
        {"sched", "sched_switch"},
        {"sched", "sched_wakeup"},
        {"xdp", "xmit"},
    }};
    return catalog;
}

static bool InCatalog(const std::string& resolved)
{
    return !KernelEventsOf(Catalog(), resolved).empty();
}

static void CheckResolution(const std::string& name, const KernelNameResolution& resolution)
{
    if (resolution.candidates.size() > KERNEL_CANDIDATES_SHOWN ||
        resolution.candidateCount < resolution.candidates.size()) {
        Fail("more candidates shown than allowed or counted");
    }
    switch (resolution.match) {
    case KERNEL_NAME_EVENT:
        if (resolution.resolved.find(':') == std::string::npos || !InCatalog(resolution.resolved)) {
            Fail("an event resolved to a name the catalog lacks");
        }
        break;
    case KERNEL_NAME_SYSTEM:
        if (resolution.resolved.find(':') != std::string::npos ||
            !InCatalog(resolution.resolved)) {
            Fail("a system resolved to a name the catalog lacks");
        }
        break;
    case KERNEL_NAME_AMBIGUOUS:
        if (resolution.candidateCount < 2) {
            Fail("ambiguous with fewer than two events");
        }
        break;
    case KERNEL_NAME_UNKNOWN:
        for (const std::string& candidate : resolution.candidates) {
            if (!InCatalog(candidate)) {
                Fail("a candidate the catalog lacks");
            }
        }
        break;
    }
    if (resolution.match == KERNEL_NAME_AMBIGUOUS || resolution.match == KERNEL_NAME_UNKNOWN) {
        if (DescribeUnresolvedName(name, resolution).find('\n') != std::string::npos &&
            name.find('\n') == std::string::npos) {
            Fail("the description of a name is more than one line");
        }
    }
}

static void CheckKernelOptions(const KeltraceOptions& options)
{
    if (options.kernelEvents.empty() ||
        options.kernelFilters.size() != options.kernelEvents.size()) {
        Fail("the filters do not go with the events");
    }
    for (const std::string& filter : options.kernelFilters) {
        if (!filter.empty() && KernelFilterTextProblem(filter) != nullptr) {
            Fail("a filter taken that cannot be handed to the kernel");
        }
    }
    for (int32_t pid : options.kernelPids) {
        if (pid < 1 || pid > 4194304) {
            Fail("a pid out of range");
        }
    }
    if (options.bufferKb > 1048576) {
        Fail("a ring buffer size out of range");
    }
    if (options.allProcesses &&
        (options.commandWords.empty() || !options.kernelPids.empty() || options.followForks)) {
        Fail("--all-processes taken against the other options");
    }
    if (options.followForks && options.kernelPids.empty() && options.commandWords.empty()) {
        Fail("--follow-forks taken without pids or a command");
    }
    std::vector<std::string> resolved;
    for (const std::string& name : options.kernelEvents) {
        KernelNameResolution resolution = ResolveKernelEventName(Catalog(), name);
        CheckResolution(name, resolution);
        resolved.push_back(resolution.resolved);
    }
    for (const KernelEventFilter& planned :
         PlanKernelFilters(Catalog(), options.kernelEvents, resolved, options.kernelFilters)) {
        if (planned.filter.empty() || !InCatalog(FullKernelEventName(planned.event))) {
            Fail("a filter planned for nothing");
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char program[] = "keltrace";
    FuzzCommandLine line;
    SplitFuzzCommandLine(data, size, program, MAX_WORDS, line);
    std::vector<char*>& argv = line.argv;
    int argc = line.argc;

    // getopt keeps its place in a cluster of short options between calls; the program parses
    // once, the fuzzer many times, so it starts getopt afresh (optind 0) on a dummy line.
    char* none[] = {program, nullptr};
    optind = 0;
    opterr = 0;
    (void)getopt(1, none, "");

    KeltraceOptions options;
    int rc = ParseKeltraceOptions(argc, argv.data(), options);
    if (rc != 0) {
        if (rc != KELTRACE_USAGE_ERROR) {
            Fail("a command line refused with a status other than 2");
        }
        return 0;
    }
    if (options.command == COMMAND_KERNEL) {
        CheckKernelOptions(options);
    }
    if (options.command == COMMAND_LIST) {
        if (options.listPattern != nullptr && options.formatEvent != nullptr) {
            Fail("list taken with both -e and --format");
        }
        if (options.listPattern != nullptr) {
            for (const KernelEventName& event : Catalog().events) {
                (void)MatchesKernelPattern(event, options.listPattern);
            }
        }
        if (options.formatEvent != nullptr) {
            CheckResolution(options.formatEvent,
                            ResolveKernelEventName(Catalog(), options.formatEvent));
        }
    }
    return 0;
}
