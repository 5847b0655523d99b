// The names that keltrace kernel -e and keltrace list take, read against a catalog made by the
// test (so that ambiguity, which the running kernel may not show, is shown), and the filter
// each event gets from its -e and -f.
#include "tools/keltrace/kernelfilterplan.h"
#include "tools/keltrace/kernelmatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Sorted by SYSTEM:EVENT, as the catalog read from tracefs is.
KernelCatalog TestCatalog()
{
    // The rows are chosen for their overlaps: xmit is in both net and xdp, coredump is a system
    // and also its only event, and sched_wakeup is the beginning of sched_wakeup_new. Changing a
    // row or its place changes what the tests below expect, since candidates and the events of a
    // system are compared position by position.
    return KernelCatalog{{
        {"coredump", "coredump"},
        {"irq", "irq_handler_entry"},
        {"irq", "irq_handler_exit"},
        {"net", "napi_poll"},
        {"net", "xmit"},
        {"sched", "sched_switch"},
        {"sched", "sched_wakeup"},
        {"sched", "sched_wakeup_new"},
        {"xdp", "xmit"},
    }};
}

// Each row puts one name through ResolveKernelEventName and checks all four fields of the answer,
// so a name that resolves must also come back without candidates, and one that does not must leave
// the resolved name empty.
TEST(KernelEventNames, EachNameResolvesAsItShould)
{
    const KernelCatalog catalog = TestCatalog();
    const struct {
        const char* name;
        KernelNameMatch match;
        // SYSTEM:EVENT for an event, the bare system name for a system, and empty when the name is
        // ambiguous or unknown.
        std::string resolved;
        // Compared in order. An entry is a full event name or, as for 'scehd', a system's name
        // alone.
        std::vector<std::string> candidates;
    } cases[] = {
        {"sched:sched_switch", KERNEL_NAME_EVENT, "sched:sched_switch", {}},
        {"sched", KERNEL_NAME_SYSTEM, "sched", {}},
        {"sched_switch", KERNEL_NAME_EVENT, "sched:sched_switch", {}},
        // Case is ignored only where no exact name matches.
        {"SCHED:Sched_Switch", KERNEL_NAME_EVENT, "sched:sched_switch", {}},
        {"IRQ", KERNEL_NAME_SYSTEM, "irq", {}},
        // A system's name is the system, also where an event has it too.
        {"coredump", KERNEL_NAME_SYSTEM, "coredump", {}},
        {"coredump:coredump", KERNEL_NAME_EVENT, "coredump:coredump", {}},
        {"xmit", KERNEL_NAME_AMBIGUOUS, "", {"net:xmit", "xdp:xmit"}},
        // Near: a typo, the event in another system, a part of the name.
        {"sched:sched_swich", KERNEL_NAME_UNKNOWN, "", {"sched:sched_switch"}},
        {"irq:sched_switch", KERNEL_NAME_UNKNOWN, "", {"sched:sched_switch"}},
        {"shed:sched_switch", KERNEL_NAME_UNKNOWN, "", {"sched:sched_switch"}},
        {"wakeup", KERNEL_NAME_UNKNOWN, "", {"sched:sched_wakeup", "sched:sched_wakeup_new"}},
        {"scehd", KERNEL_NAME_UNKNOWN, "", {"sched"}},
        {"sched:no_such_event", KERNEL_NAME_UNKNOWN, "", {}},
        {"zzzzzzzzzzzz", KERNEL_NAME_UNKNOWN, "", {}},
        // What no -e could be still resolves to nothing, without harm.
        {"", KERNEL_NAME_UNKNOWN, "", {}},
        {":", KERNEL_NAME_UNKNOWN, "", {}},
        {"sched:sched_switch:x", KERNEL_NAME_UNKNOWN, "", {"sched:sched_switch"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KernelNameResolution resolution = ResolveKernelEventName(catalog, c.name);
        EXPECT_EQ(resolution.match, c.match);
        EXPECT_EQ(resolution.resolved, c.resolved);
        EXPECT_EQ(resolution.candidates, c.candidates);
        // The count equals the length of the list here because no row has more candidates than are
        // shown; the catalog of nine systems in the next test makes the two differ.
        EXPECT_EQ(resolution.candidateCount, c.candidates.size());
    }
}

// The wording depends on the name as well as on the resolution: an unknown name with a colon is
// called a 'kernel event', one without a colon a 'kernel event or system', because it could have
// meant either.
TEST(KernelEventNames, NamesThatLeadNowhereAreDescribedWithTheNearestAtMostFive)
{
    const KernelCatalog catalog = TestCatalog();
    const struct {
        const char* name;
        std::string line;
    } cases[] = {
        {"xmit", "kernel event 'xmit' is in more than one system: net:xmit, xdp:xmit; name it as "
                 "SYSTEM:EVENT (see 'keltrace list')"},
        {"sched:sched_swich", "no kernel event 'sched:sched_swich'; the nearest: "
                              "sched:sched_switch (see 'keltrace list')"},
        {"wakeup", "no kernel event or system 'wakeup'; the nearest: sched:sched_wakeup, "
                   "sched:sched_wakeup_new (see 'keltrace list')"},
        {"sched:no_such_event", "no kernel event 'sched:no_such_event', nor one near it (see "
                                "'keltrace list')"},
        {"nothing", "no kernel event or system 'nothing', nor one near it (see 'keltrace list')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The resolution is passed on just as ResolveKernelEventName returned it, so these rows
        // check the two functions together; the name goes in again because the message quotes it
        // as typed.
        EXPECT_EQ(DescribeUnresolvedName(c.name, ResolveKernelEventName(catalog, c.name)),
                  c.line);
    }

    // Nine systems, s0 to s8, each with an event dup, give more candidates than a message shows.
    // Single digits keep the catalog sorted as text, which an s10 behind s9 would not.
    KernelCatalog many;
    for (int i = 0; i < 9; i++) {
        many.events.push_back({"s" + std::to_string(i), "dup"});
    }
    KernelNameResolution ambiguous = ResolveKernelEventName(many, "dup");
    EXPECT_EQ(ambiguous.match, KERNEL_NAME_AMBIGUOUS);
    // The list is cut but candidateCount is not: s0 to s4 are listed, and 9 - 5 gives the 'and 4
    // more' of the message.
    EXPECT_EQ(ambiguous.candidates.size(), KERNEL_CANDIDATES_SHOWN);
    EXPECT_EQ(ambiguous.candidateCount, 9u);
    EXPECT_EQ(DescribeUnresolvedName("dup", ambiguous),
              "kernel event 'dup' is in more than one system: s0:dup, s1:dup, s2:dup, s3:dup, "
              "s4:dup and 4 more; name it as SYSTEM:EVENT (see 'keltrace list')");
}

// A name far longer than any kernel name is not compared letter by letter, and finds nothing.
TEST(KernelEventNames, AVeryLongNameFindsNothing)
{
    std::string name(100000, 'x');
    KernelNameResolution resolution = ResolveKernelEventName(TestCatalog(), name);
    EXPECT_EQ(resolution.match, KERNEL_NAME_UNKNOWN);
    EXPECT_TRUE(resolution.candidates.empty());
}

// A pattern with a colon is held against the full name, so 'sched_switch:*' fails although the
// event is called sched_switch. One without a colon may match either half, and case does not
// matter.
TEST(KernelEventNames, ListPatternsMatchTheFullNameOrTheEventOrTheSystem)
{
    const struct {
        const char* pattern;
        KernelEventName event;
        bool matches;
    } cases[] = {
        {"sched:sched_sw*", {"sched", "sched_switch"}, true},
        {"sched:*", {"sched", "sched_wakeup"}, true},
        {"sched:*", {"irq", "irq_handler_entry"}, false},
        {"sched_switch", {"sched", "sched_switch"}, true},
        {"sched", {"sched", "sched_switch"}, true},
        {"*wakeup*", {"sched", "sched_wakeup_new"}, true},
        {"SCHED:SCHED_SWITCH", {"sched", "sched_switch"}, true},
        {"sched_switch:*", {"sched", "sched_switch"}, false},
        {"irq*", {"sched", "sched_switch"}, false},
    };
    for (const auto& c : cases) {
        // The event is part of the trace because one pattern, 'sched:*', stands in two rows with
        // opposite results.
        SCOPED_TRACE(std::string(c.pattern) + " " + FullKernelEventName(c.event));
        EXPECT_EQ(MatchesKernelPattern(c.event, c.pattern), c.matches);
    }
}

TEST(KernelEventNames, KernelEventsOfAResolvedNameAreTheEventOrTheSystemsEvents)
{
    const KernelCatalog catalog = TestCatalog();
    std::vector<KernelEventName> irq = KernelEventsOf(catalog, "irq");
    // An assertion rather than an expectation, since the lines below index the vector.
    ASSERT_EQ(irq.size(), 2u);
    EXPECT_EQ(FullKernelEventName(irq[0]), "irq:irq_handler_entry");
    EXPECT_EQ(FullKernelEventName(irq[1]), "irq:irq_handler_exit");
    // The full name picks one event even where the bare xmit would be ambiguous.
    std::vector<KernelEventName> one = KernelEventsOf(catalog, "net:xmit");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].system, "net");
    // An unknown name gives an empty list.
    EXPECT_TRUE(KernelEventsOf(catalog, "nosuch").empty());
}

// What the kernel gets: an -e without -f keeps its events whole, several -f of one event are
// joined so that any of them keeps it, and a system's -f goes to each of its events.
TEST(KernelFilterPlans, EachEventGetsTheFiltersOfTheNamesThatNameIt)
{
    const KernelCatalog catalog = TestCatalog();
    using Names = std::vector<std::string>;
    using Plan = std::vector<std::pair<std::string, std::string>>; // event, filter
    const struct {
        const char* what;
        // requested, resolved and filters run in parallel: index i of each belongs to the same -e,
        // as typed, as resolved, and with its -f.
        Names requested;
        Names resolved;
        // An empty string stands for an -e that has no -f.
        Names filters;
        // An event that is kept whole has no entry here at all, rather than an entry with an empty
        // filter.
        Plan plan;
        // Parallel to plan. Where several names share an event, it is the first of them.
        Names planRequested; // the -e each filter is reported by
    } cases[] = {
        {"no filter", {"sched_switch"}, {"sched:sched_switch"}, {""}, {}, {}},
        {"one event",
         {"sched_switch"},
         {"sched:sched_switch"},
         {"prev_pid == 1"},
         {{"sched:sched_switch", "prev_pid == 1"}},
         {"sched_switch"}},
        {"a system",
         {"irq"},
         {"irq"},
         {"irq > 3"},
         {{"irq:irq_handler_entry", "irq > 3"}, {"irq:irq_handler_exit", "irq > 3"}},
         {"irq", "irq"}},
        {"named twice, each with a filter",
         {"sched:sched_switch", "sched_switch"},
         {"sched:sched_switch", "sched:sched_switch"},
         {"prev_pid == 1", "next_pid == 2"},
         {{"sched:sched_switch", "(prev_pid == 1) || (next_pid == 2)"}},
         {"sched:sched_switch"}},
        {"the same filter twice",
         {"sched:sched_switch", "sched_switch"},
         {"sched:sched_switch", "sched:sched_switch"},
         {"prev_pid == 1", "prev_pid == 1"},
         {{"sched:sched_switch", "prev_pid == 1"}},
         {"sched:sched_switch"}},
        {"named again without a filter: kept whole",
         {"sched:sched_switch", "sched"},
         {"sched:sched_switch", "sched"},
         {"prev_pid == 1", ""},
         {},
         {}},
        {"a system's filter and one of its events whole",
         {"irq", "irq:irq_handler_exit"},
         {"irq", "irq:irq_handler_exit"},
         {"irq > 3", ""},
         {{"irq:irq_handler_entry", "irq > 3"}},
         {"irq"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // In the last row, irq gives both of its events 'irq > 3', then irq:irq_handler_exit
        // without a filter takes that event out again, so only irq_handler_entry is left in the
        // plan.
        std::vector<KernelEventFilter> plan =
            PlanKernelFilters(catalog, c.requested, c.resolved, c.filters);
        // Stops the test on a difference in length, as the loop reads c.plan by the index of plan.
        ASSERT_EQ(plan.size(), c.plan.size());
        for (size_t i = 0; i < plan.size(); i++) {
            EXPECT_EQ(FullKernelEventName(plan[i].event), c.plan[i].first);
            EXPECT_EQ(plan[i].filter, c.plan[i].second);
            // planRequested has no length check of its own, so each row must give it as many
            // entries as its plan.
            EXPECT_EQ(plan[i].requested, c.planRequested[i]);
        }
    }
}

// The rows mark the limits: KERNEL_FILTER_MAX bytes pass and one more is refused; a tab passes
// while a newline, a NUL and 0x7f do not; bytes above 0x7f, as in UTF-8 text, pass.
TEST(KernelFilterPlans, TextsThatCannotBeAFilterAreNamed)
{
    const struct {
        // A std::string, so that a row can hold a NUL byte: the one built with length 3 keeps all
        // of a, NUL and b.
        std::string text;
        const char* problem; // null: it can be handed to the kernel
    } cases[] = {
        {"prev_pid == 1", nullptr},
        {"comm == \"a\tb\"", nullptr},
        {"comm ~ \"\xc3\xa9*\"", nullptr},
        {std::string(KERNEL_FILTER_MAX, '1'), nullptr},
        {"", "is empty"},
        {std::string(KERNEL_FILTER_MAX + 1, '1'), "is longer than the kernel takes (4095 bytes)"},
        {"prev_pid == 1\nnext_pid == 2", "holds a control character"},
        {std::string("a\0b", 3), "holds a control character"},
        {"a\x7f", "holds a control character"},
    };
    for (const auto& c : cases) {
        // Cut to 40 bytes, so that the rows of thousands of digits do not flood a failure message.
        SCOPED_TRACE(c.text.substr(0, 40));
        const char* problem = KernelFilterTextProblem(c.text);
        if (c.problem == nullptr) {
            // The problem is streamed only when the check fails, and then it is not null.
            EXPECT_EQ(problem, nullptr) << problem;
        } else {
            ASSERT_NE(problem, nullptr);
            EXPECT_STREQ(problem, c.problem);
        }
    }
}

} // namespace
