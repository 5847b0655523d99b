// For the tests of the kernel's tracepoints: tracefs at /sys/kernel/tracing, mounted where it
// is not, and a skip that is a failure under CI as root.
#pragma once

#include "tests/support/privatenamespace.h"

#include <gtest/gtest.h>

#include <string>

constexpr const char* TRACEFS_DIR = "/sys/kernel/tracing";

// Makes tracefs usable at TRACEFS_DIR: as keltrace kernel does, mounts it there when it is not
// mounted, in the test's private mount namespace only (the mount goes with it). Returns ""
// when its instances can be made, otherwise why not.
std::string PrepareKernelTracing();

// Skips the test, or fails it under CI as root, when PrepareKernelTracing gives a reason.
#define REQUIRE_KERNEL_TRACING()                                                             \
    do {                                                                                     \
        std::string kernelTracingMissing = PrepareKernelTracing();                          \
        if (!kernelTracingMissing.empty()) {                                                 \
            if (SkipIsFailure()) {                                                           \
                FAIL() << kernelTracingMissing << " (under CI as root this is a failure)"; \
            }                                                                                \
            GTEST_SKIP() << kernelTracingMissing;                                            \
        }                                                                                    \
    } while (false)
