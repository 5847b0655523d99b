// The kernel's tables of process names: saved_cmdlines (lines "PID COMM") and saved_tgids
// (lines "PID TGID"), read from tracefs now and then and looked up by pid, so that the trace
// carries the lines of the processes whose events it holds, as the kernel keeps them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The tables are read again by the main thread, away from the readers: saved_cmdlines (a few
// milliseconds) this often while processes are met that it does not name, and both (saved_tgids
// takes some 15 ms, the kernel walks every possible pid for it) at least this often anyway.
constexpr uint64_t KERNEL_NAMES_RENEW_NS = 100000000;
constexpr uint64_t KERNEL_NAMES_REFRESH_NS = 1000000000;

// One line of a table.
struct KernelNameLine {
    uint32_t pid;
    uint32_t offset; // where the line begins in the table's text
    uint32_t length; // its bytes, the line feed included
};

// One of the kernel's tables, as read last.
struct KernelNameTable {
    std::string path;                  // the tracefs file
    std::string text;                  // what it held when read
    std::vector<KernelNameLine> lines; // its lines, by pid
    uint64_t readAt;                   // monotonic nanoseconds of the read; 0 before the first
};

// Both tables.
struct KernelNames {
    KernelNameTable commands;     // saved_cmdlines
    KernelNameTable threadGroups; // saved_tgids
};

// Reads the tables of the tracefs at `tracingDir`: saved_cmdlines, and saved_tgids when
// `threadGroups` (the kernel prints it by walking every possible pid, which takes some 100 ms,
// so it is not read where the instance does not record thread groups). A table that cannot be
// read is left empty: processes it would name are shown as the kernel shows them when it has
// no name ("<...>").
void OpenKernelNames(KernelNames& names, const char* tracingDir, bool threadGroups);

// Releases the tables.
void CloseKernelNames(KernelNames& names);

// Reads the table of `path` afresh into `table`.
void ReadKernelNameTable(KernelNameTable& table, const std::string& path);

// The line of `pid` in the table, or null; its length in *length.
const char* FindKernelNameLine(const KernelNameTable& table, uint32_t pid, size_t* length);
