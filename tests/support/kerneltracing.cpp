/*
 * Finds out whether a test can use the kernel's tracing, mounting tracefs first where it is
 * missing and the mount would stay private.
 */
#include "tests/support/kerneltracing.h"

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

std::string PrepareKernelTracing()
{
    if (geteuid() != 0) {
        return "needs root for the kernel's tracing";
    }
    // The directory appears only once tracefs is mounted, so one lookup tells both that the mount
    // exists and that instances can be made in it.
    std::string instances = std::string(TRACEFS_DIR) + "/instances";
    if (access(instances.c_str(), F_OK) == 0) {
        return std::string();
    }
    // A mount outside a private namespace would stay on the machine after the test.
    if (!InPrivateNamespace()) {
        return std::string("tracefs is not mounted at ") + TRACEFS_DIR +
               " and this test has no private mount namespace to mount it in";
    }
    if (mount("tracefs", TRACEFS_DIR, "tracefs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) !=
        0) {
        return std::string("cannot mount tracefs at ") + TRACEFS_DIR + ": " + strerror(errno);
    }
    // A successful mount is not enough, as the callers need the instances directory.
    if (access(instances.c_str(), F_OK) != 0) {
        return std::string("tracefs at ") + TRACEFS_DIR + " has no instances directory: " +
               strerror(errno);
    }
    return std::string();
}
