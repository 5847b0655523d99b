// The main of the test binaries whose tests use the system trace buffer, the termination
// semaphore, the synchronous reader's name or the installed programs. It enters a private
// namespace before anything else runs, so each of its tests (CTest runs each as a process of
// its own) has a buffer and names of its own. Where no namespace can be had, every test skips
// with the reason and nothing of the machine is touched.
#include "tests/support/privatenamespace.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

class NoPrivateNamespace : public testing::Environment {
public:
    explicit NoPrivateNamespace(std::string why) : reason(std::move(why)) {}

    void SetUp() override
    {
        if (SkipIsFailure()) {
            FAIL() << reason << " (under CI as root this is a failure)";
        }
        GTEST_SKIP() << reason;
    }

private:
    std::string reason;
};

} // namespace

int main(int argc, char** argv)
{
    // First: a mount namespace can be entered only while the process has a single thread.
    std::string refusal = EnterPrivateNamespace();
    testing::InitGoogleTest(&argc, argv);
    if (!refusal.empty()) {
        testing::AddGlobalTestEnvironment(new NoPrivateNamespace(refusal));
    }
    return RUN_ALL_TESTS();
}
