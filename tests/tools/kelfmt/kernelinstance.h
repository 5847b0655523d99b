// For the tests that capture the kernel's own events: a private ftrace instance made by the
// test, the files of tracefs read and written, a child to switch with, and the pages of the
// instance's CPUs read raw and packed with what reads them into a spool file.
#pragma once

#include "tests/support/kerneltracing.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

std::string ReadText(const std::string& path);
bool WriteText(const std::string& path, const std::string& text);

// An ftrace instance of the test's own, removed when the test ends, also when it fails.
struct PrivateInstance {
    std::string path;
    explicit PrivateInstance(const std::string& name);
    PrivateInstance(const PrivateInstance&) = delete;
    PrivateInstance& operator=(const PrivateInstance&) = delete;
    ~PrivateInstance();
};

// A format record of the event's tracefs format, its id from the text.
std::string FormatRecordOf(uint64_t sequence, const std::string& system, const std::string& text);

// The lines "PID COMM" of saved_cmdlines by pid.
std::map<std::string, std::string> NamesByPid(const std::string& text);

// Lets a child switch back and forth with the test a few times over a pipe.
void SwitchWithAChild();

// One page of a CPU's ring buffer as trace_pipe_raw gives it.
struct PageRead {
    uint16_t cpu;
    std::string bytes;
};

// Reads every CPU's pages of the instance at `dir`, emptying its ring buffers.
std::vector<PageRead> ReadInstancePages(const std::string& dir);

// The names text in pieces of whole lines, each within what a record holds.
std::vector<std::string> NamePieces(const std::string& names);
