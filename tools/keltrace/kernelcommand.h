// The command that keltrace kernel traces (-- COMMAND [ARGS]). It is forked before keltrace
// opens anything of tracefs, so that it inherits none of it, and held on a socket until its pid
// is in the instance's pid filter and the events are enabled; then it is let go to exec, so
// that the trace holds it from its first instruction. The run ends when it ends, and
// keltrace's exit status is its own.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// A command that cannot be found or run ends keltrace as a shell ends: 127 and 126.
constexpr int COMMAND_NOT_FOUND = 127;
constexpr int COMMAND_NOT_RUNNABLE = 126;

// The command's process.
struct KernelCommand {
    pid_t pid;       // 0 without a command
    int releaseFd;   // a byte on it lets the command exec; closed unsent, it ends unrun; or -1
    int execErrorFd; // the errno of a failed exec comes on it; or -1
    bool released;   // let go to exec
    bool ended;      // waited for; `status` says how it ended
    int status;      // its exit status, or 128 + the number of the signal that ended it
    std::string name; // words[0], for messages
};

// Finds the program that words[0] names (a path with a '/', otherwise looked up in PATH) and
// forks the process that will run it with `words`, held until ReleaseKernelCommand. Does
// nothing without words. 0, or the exit status (126, 127, or KELTRACE_FAILED) once its one
// line has been printed.
int OpenKernelCommand(KernelCommand& command, const std::vector<std::string>& words);

// Lets the command exec. An exec that fails is reported in one line; the command's process
// then ends with 126 or 127, which ends the run.
void ReleaseKernelCommand(KernelCommand& command);

// Whether the command has ended (false without one), waiting for it when it has.
bool KernelCommandEnded(KernelCommand& command);

// At the end of the run. A command still held ends unrun. One still running gets the stop
// signal that keltrace got, unless the terminal sent that to both, or SIGTERM when the trace
// ended otherwise (--seconds, a failure); it is then waited for, and a further stop signal
// meanwhile kills it (SIGKILL). Safe without a command and more than once.
void CloseKernelCommand(KernelCommand& command);

// The exit status of the run that ended with `status`: that when it is a failure or there is
// no command, otherwise the command's.
int KernelCommandStatus(const KernelCommand& command, int status);
