// Runs a program as a user would and gathers what it printed and how it ended.
#pragma once

#include <string>
#include <vector>

struct ProgramResult {
    int exitStatus;     // exit status, or 128 + signal number when a signal ended it
    std::string output; // everything written to standard output
    std::string errors; // everything written to standard error
};

// Runs `path` with `arguments` (argv[1] on) in directory `cwd` (the current one when empty),
// with standard input from /dev/null, and waits for it to end.
ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                         const std::string& cwd = std::string());

// In a child just forked: makes `input`, `output` and `errors` its standard streams, goes to
// `cwd` (when not empty) and runs `path` with `arguments`. Ends the child with 126 when the
// set-up fails and 127 when the program cannot be run; never returns.
[[noreturn]] void ExecInChild(const std::string& path, const std::vector<std::string>& arguments,
                              const std::string& cwd, int input, int output, int errors);

// Exit status as ProgramResult gives it: the status, or 128 + signal number.
int ExitStatusOf(int waitStatus);

// Path of an installed program of the stage prefix, for example StagedProgram("kelvard").
std::string StagedProgram(const std::string& name);
