// Runs a test that is no GoogleTest binary (a script) in a private namespace of its own:
//   isolated_run PROGRAM [ARGUMENT]...
// Exits with SKIPPED_STATUS and the reason on standard error where no namespace can be had
// (under CI as root: with 1), with 127 when PROGRAM cannot be run, and otherwise as PROGRAM.
#include "tests/support/privatenamespace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

// CTest's SKIP_RETURN_CODE for these tests.
constexpr int SKIPPED_STATUS = 77;

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: isolated_run PROGRAM [ARGUMENT]...\n");
        return 2;
    }
    std::string refusal = EnterPrivateNamespace();
    if (!refusal.empty()) {
        if (SkipIsFailure()) {
            fprintf(stderr, "%s (under CI as root this is a failure)\n", refusal.c_str());
            return 1;
        }
        fprintf(stderr, "%s\n", refusal.c_str());
        return SKIPPED_STATUS;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "isolated_run: cannot run %s: %s\n", argv[1], strerror(errno));
    return 127;
}
