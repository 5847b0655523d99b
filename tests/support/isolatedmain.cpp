// The main of the test binaries whose tests use the system trace buffer, the termination
// semaphore, the synchronous reader's name or the installed programs. It enters a private
// namespace before anything else runs, so each of its tests (CTest runs each as a process of
// its own) has a buffer and names of its own. Where no namespace can be had, no test runs and
// nothing of the machine is touched: the run says why in one line marked as CTest's skip
// marker, or, under CI as root, fails.
#include "tests/support/privatenamespace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    // First: a mount namespace can be entered only while the process has a single thread.
    std::string refusal = EnterPrivateNamespace();
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests (CTest's discovery) runs none of them.
    if (refusal.empty() || GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    if (SkipIsFailure()) {
        printf("%s (under CI as root this is a failure)\n", refusal.c_str());
        return 1;
    }
    // A skip in a global environment is reported as a pass by GoogleTest; this line is what
    // CTest's SKIP_REGULAR_EXPRESSION for the discovered tests looks for.
    printf("[  SKIPPED ] %s\n", refusal.c_str());
    return 0;
}
