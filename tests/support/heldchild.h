// A child process that a test starts to hold something while the test acts on it: a lock, a
// registration, a name, an open file. The child does its set-up, tells the test that it is
// ready (with one word of report), and then holds until the test releases or kills it, or goes
// on with work of its own that the test waits for, reporting more words where it is asked to. It dies with the test process, and one that
// still runs when its record goes is killed and reaped, so a failing test leaves none behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sys/types.h>

// The child's ends of its two pipes to the test.
struct HeldChildLink {
    int readyFd;   // TellReady writes its reports here
    int releaseFd; // the test's release comes here, and end of file once the test is gone
};

// The test's side of a held child.
struct HeldChild {
    pid_t pid = -1;       // -1 once it has been waited for
    int reportFd = -1;    // the test's end of the report pipe; -1 once closed
    int releaseFd = -1;   // the test's end of the release pipe; -1 once closed
    uint32_t report = 0;  // what the child reported when it was ready
    int exitStatus = -1;  // once waited for: its exit status, 128 + signal when one ended it
    HeldChild() = default;
    ~HeldChild(); // kills and reaps a child that still runs
    HeldChild(const HeldChild&) = delete;
    HeldChild& operator=(const HeldChild&) = delete;
};

// Exit status of a held child whose report could not reach the test.
constexpr int HELD_CHILD_UNTOLD = 124;

// Runs `body` in a forked child, which ends with body's result as its exit status. Returns
// true once the child has called TellReady, within `seconds`; false when it could not be
// started, ended first (then its exit status is in child.exitStatus) or did not report in
// time (then it is killed).
bool StartHeldChild(HeldChild& child, const std::function<int(const HeldChildLink&)>& body,
                    int seconds = 30);

// In the child: tells the test that it is ready, with `report`; false when that fails. Called
// again, it sends a later report, which the test takes with ReadHeldChildReport.
bool TellReady(const HeldChildLink& link, uint32_t report = 0);

// In the child: waits until the test releases it or ends.
void AwaitRelease(const HeldChildLink& link);

// In the child: TellReady, then AwaitRelease; the exit status for the child, 0 when it held.
int HoldOnceReady(const HeldChildLink& link, uint32_t report = 0);

// The child's next report after the first; false when none comes within `seconds`.
bool ReadHeldChildReport(HeldChild& child, uint32_t* report, int seconds = 20);

// Releases a child waiting in AwaitRelease and waits for it to end; its exit status.
int ReleaseHeldChild(HeldChild& child);

// Kills the child with SIGKILL and reaps it; its exit status (128 + SIGKILL, unless it had
// ended already).
int KillHeldChild(HeldChild& child);

// Waits for the child to end by itself; its exit status, -1 on error.
int WaitHeldChild(HeldChild& child);

// Reads exactly `size` bytes from `fd`, waiting at most `seconds` for them, so that a child that
// hangs fails the test instead of blocking it. False on a time-out, an error or end of file.
bool ReadWithin(int fd, void* buffer, size_t size, int seconds = 20);
