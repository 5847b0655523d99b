// kelfmt's own printer of the scheduler's events against libtraceevent on the kernel's own
// events: a private ftrace instance records switches, wake-ups, a new task's wake-up and
// migrations of children of the test; every event of its pages (read from
// per_cpu/cpuN/trace_pipe_raw, split with the library's kbuffer) is printed both ways and the
// bytes must be equal. The instance's formats must be the ones the printer was written for.
#include "tests/support/kerneltracing.h"
#include "tests/support/pingpong.h"
#include "tests/tools/kelfmt/fastprintcheck.h"
#include "tests/tools/kelfmt/kernelinstance.h"
#include "tools/kelfmt/kernelfastprint.h"

extern "C" {
#include <traceevent/kbuffer.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A child that moves itself over the CPUs it may run on, so that the kernel migrates it; and
// one that forks a few children of its own, whose first wake-ups are sched_wakeup_new.
void MigrateAndFork()
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cpu_set_t allowed;
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
            _exit(1);
        }
        for (int round = 0; round < 3; round++) {
            for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
                if (!CPU_ISSET(cpu, &allowed)) {
                    continue;
                }
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                sched_setaffinity(0, sizeof one, &one);
            }
        }
        for (int i = 0; i < 4; i++) {
            pid_t grandchild = fork();
            if (grandchild == 0) {
                _exit(0);
            }
            if (grandchild > 0) {
                waitpid(grandchild, nullptr, 0);
            }
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

const char* const EVENTS[] = {"sched_switch", "sched_wakeup", "sched_waking",
                              "sched_wakeup_new", "sched_migrate_task"};

TEST(KelfmtFastPrintKernel, EveryEventOfAPrivateInstancePrintsAsTheLibraryPrintsIt)
{
    REQUIRE_KERNEL_TRACING();
    PrivateInstance instance("kelfmt-fastprint-" + std::to_string(getpid()));
    ASSERT_EQ(mkdir(instance.path.c_str(), 0755), 0) << instance.path << ": " << strerror(errno);
    const std::string& dir = instance.path;
    ASSERT_TRUE(WriteText(dir + "/tracing_on", "0"));
    ASSERT_TRUE(WriteText(dir + "/buffer_size_kb", "1024"));
    FormatTexts texts{"sched", {}};
    for (const char* event : EVENTS) {
        ASSERT_TRUE(WriteText(dir + "/events/sched/" + event + "/enable", "1")) << event;
        texts.texts.push_back(ReadText(dir + "/events/sched/" + event + "/format"));
    }
    ASSERT_TRUE(WriteText(dir + "/tracing_on", "1"));
    ASSERT_GT(PingPong(200), 0);
    MigrateAndFork();
    ASSERT_TRUE(WriteText(dir + "/tracing_on", "0"));

    KernelFormats formats;
    InitKernelFormats(formats);
    TakeFormatTexts(formats, texts);
    ASSERT_EQ(formats.formats.size(), std::size(EVENTS));
    for (const KernelFormat& format : formats.formats) {
        EXPECT_NE(format.fastPrint, FAST_PRINT_NONE)
            << format.fullName << ": this kernel's format is not the one the printer knows";
    }

    std::map<std::string, size_t> compared;
    size_t differing = 0;
    struct kbuffer* pages = kbuffer_alloc(KBUFFER_LSIZE_8, KBUFFER_ENDIAN_LITTLE);
    ASSERT_NE(pages, nullptr);
    for (PageRead& read : ReadInstancePages(dir)) {
        size_t pageSize = static_cast<size_t>(getpagesize());
        read.bytes.resize(std::max(read.bytes.size(), pageSize));
        if (kbuffer_load_subbuffer(pages, read.bytes.data()) != 0) {
            continue;
        }
        unsigned long long time = 0;
        for (void* event = kbuffer_read_event(pages, &time); event != nullptr;
             event = kbuffer_next_event(pages, &time)) {
            std::string data(static_cast<const char*>(event),
                             static_cast<size_t>(kbuffer_event_size(pages)));
            const KernelFormat* format = FormatOfData(formats, data);
            if (format == nullptr) {
                continue;
            }
            PrintedFields checked = PrintChecked(formats, data);
            PrintedFields unchanged = PrintCheckedWithoutFastPrinter(formats, data);
            std::string library = PrintByLibrary(*format, data);
            if (!checked.printed || checked.text != library || !(checked == unchanged)) {
                if (differing++ < 10) {
                    ADD_FAILURE() << format->fullName << ":\n  kelfmt:  " << checked.text
                                  << "\n  library: " << library
                                  << "\n  checked path: " << unchanged.text;
                }
            }
            compared[format->fullName]++;
        }
    }
    kbuffer_free(pages);
    FreeKernelFormats(formats);
    EXPECT_EQ(differing, 0u);
    EXPECT_GT(compared["sched:sched_switch"], 200u);
    EXPECT_GT(compared["sched:sched_wakeup"] + compared["sched:sched_waking"], 100u);
    EXPECT_GT(compared["sched:sched_wakeup_new"], 0u);
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) > 1) {
        EXPECT_GT(compared["sched:sched_migrate_task"], 0u);
    }
}

} // namespace
