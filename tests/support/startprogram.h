// A program started in the background that a test talks to through its standard input and
// output, and that is killed if the test ends before it does.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct StartedProgram {
    pid_t pid;          // 0 once it has been waited for
    int input;          // its standard input; -1 once closed
    int output;         // its standard output and standard error
    std::string unread; // output read but not yet taken by ReadLine
    StartedProgram();
    ~StartedProgram(); // kills and reaps a program still running
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;
};

// Starts `path` with `arguments` in `cwd` (current directory when empty).
void StartProgram(StartedProgram& program, const std::string& path,
                  const std::vector<std::string>& arguments, const std::string& cwd = "");

// The next line of its output without the line end. Fails the test, and returns what it has,
// when the program ends first or nothing comes within `seconds`.
std::string ReadLine(StartedProgram& program, int seconds = 30);

// Reads its lines up to and including `wanted`; fails the test when it is not among the next 20.
void ReadThrough(StartedProgram& program, const std::string& wanted);

// Closes its input, reads the rest of its output into *rest, waits for it to end, and returns
// its exit status (128 + signal when a signal ended it).
int FinishProgram(StartedProgram& program, std::string* rest, int seconds = 30);
