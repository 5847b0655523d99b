// The part of the kernel's catalog that keltrace kernel reads for its -e names, against the
// whole catalog, on an events directory made by the test: every name resolves in the part as it
// does in the whole, and a name that is not exactly an existing event or system, or that would
// lead out of the events directory, makes it read the whole.
#include "tools/keltrace/kernelcatalog.h"
#include "tools/keltrace/keltrace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// kernelinstance.cpp's line of a failure, which this test does not link.
int ReportTracingFailure(const char*)
{
    return KELTRACE_FAILED;
}

namespace {

class KernelCatalogPart : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kelcatalog.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        // Two systems with an event of the same name (so that a bare name is ambiguous), the
        // files that lie beside the systems, and one system without events.
        for (const char* event : {"sched/sched_switch", "sched/sched_wakeup",
                                  "other/sched_switch", "other/sched_wakeup_new"}) {
            std::filesystem::create_directories(root + "/events/" + event);
            std::ofstream(root + "/events/" + event + "/format") << "name: x\n";
        }
        std::filesystem::create_directories(root + "/events/empty");
        for (const char* file : {"sched/enable", "other/enable", "empty/enable", "header_page",
                                 "enable"}) {
            std::ofstream(root + "/events/" + file) << "0\n";
        }
    }

    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::string root;
};

TEST_F(KernelCatalogPart, ReadsOnlyWhatExactNamesNeedAndResolvesEveryNameAsTheWholeDoes)
{
    KernelCatalog whole;
    ASSERT_EQ(ReadKernelCatalog(whole, root.c_str()), 0);
    ASSERT_EQ(whole.events.size(), 4u);
    const struct {
        std::vector<std::string> names;
        size_t events; // in the part read
    } cases[] = {
        {{"sched:sched_switch"}, 1},
        {{"sched"}, 2},
        {{"sched:sched_switch", "sched", "sched:sched_switch"}, 2},
        {{"other:sched_switch", "sched:sched_wakeup"}, 2},
        // Names whose resolution needs the whole catalog.
        {{"sched_switch"}, 4},          // an event's name alone: ambiguous
        {{"sched_wakeup_new"}, 4},      // an event's name alone: one system has it
        {{"Sched:Sched_Switch"}, 4},    // matched with case ignored
        {{"SCHED"}, 4},
        {{"sched:nosuch"}, 4},          // unknown: its candidates come from the whole
        {{"sched:sched_switch", "nosuch"}, 4},
        {{"empty"}, 4},                 // a system without events is no system
        {{"header_page"}, 4},           // a file beside the systems
        {{"sched:"}, 4},
        {{":sched_switch"}, 4},
        {{"sched:sched_switch/format"}, 4},
        {{"../events/sched:sched_switch"}, 4},
        {{"..:events"}, 4},
        {{"sched:.."}, 4},
        {{".:sched"}, 4},
    };
    for (const auto& c : cases) {
        std::string label = c.names[0] + (c.names.size() > 1 ? " ..." : "");
        KernelCatalog part;
        ASSERT_EQ(ReadKernelCatalogOf(part, root.c_str(), c.names), 0) << label;
        EXPECT_EQ(part.events.size(), c.events) << label;
        for (const std::string& name : c.names) {
            KernelNameResolution inPart = ResolveKernelEventName(part, name);
            KernelNameResolution inWhole = ResolveKernelEventName(whole, name);
            EXPECT_EQ(inPart.match, inWhole.match) << name;
            EXPECT_EQ(inPart.resolved, inWhole.resolved) << name;
            EXPECT_EQ(inPart.candidates, inWhole.candidates) << name;
            EXPECT_EQ(inPart.candidateCount, inWhole.candidateCount) << name;
            if (inWhole.match == KERNEL_NAME_EVENT || inWhole.match == KERNEL_NAME_SYSTEM) {
                size_t partEvents = KernelEventsOf(part, inPart.resolved).size();
                EXPECT_EQ(partEvents, KernelEventsOf(whole, inWhole.resolved).size()) << name;
            }
        }
    }
}

TEST_F(KernelCatalogPart, AnEventsDirectoryThatCannotBeReadIsAFailure)
{
    KernelCatalog part;
    std::string missing = root + "/nowhere";
    EXPECT_EQ(ReadKernelCatalogOf(part, missing.c_str(), {"sched:sched_switch"}),
              KELTRACE_FAILED);
}

} // namespace
