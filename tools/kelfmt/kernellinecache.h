// What the lines of kernel events repeat, kept as written text: the task column ("comm-pid",
// right-aligned, escaped) of each recent pid, the CPU column of each CPU, the seconds of the
// latest time and the event names. Each piece is written once by the plain output calls and
// copied from here while its key holds: a pid with another name, another second or another
// event name writes the piece anew. The tables are allocated with the first line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The task column of one pid, for names of at most KERNEL_TASK_COMM_MAX bytes (what the kernel's
// saved names hold).
constexpr size_t KERNEL_TASK_COMM_MAX = 22;
constexpr size_t KERNEL_TASK_TEXT_MAX = 64;
struct KernelTaskText {
    uint32_t pid;
    uint8_t commLength;
    uint8_t textLength;                 // 0: the entry is free
    uint8_t comm[KERNEL_TASK_COMM_MAX]; // the name the text was written for
    char text[KERNEL_TASK_TEXT_MAX];
};
// Entries of the task table, by the pid's low bits: more pids only write their text more often.
constexpr size_t KERNEL_TASK_TEXTS = 1024;

// " [001] " of each CPU below KERNEL_CPU_TEXTS; other CPUs' columns are written each time.
constexpr size_t KERNEL_CPU_TEXTS = 1024;
constexpr size_t KERNEL_CPU_TEXT_MAX = 15;
struct KernelCpuText {
    uint8_t length; // 0: not written yet
    char text[KERNEL_CPU_TEXT_MAX];
};

// An event name ("sched_switch: ") by the name the event gives ("sched:sched_switch").
constexpr size_t KERNEL_NAME_KEY_MAX = 48;
constexpr size_t KERNEL_NAME_TEXT_MAX = 48;
constexpr size_t KERNEL_NAME_TEXTS = 16;
struct KernelNameText {
    uint8_t keyLength;
    uint8_t textLength; // 0: the entry is free
    uint8_t key[KERNEL_NAME_KEY_MAX];
    char text[KERNEL_NAME_TEXT_MAX];
};

struct KernelLineCache {
    std::vector<KernelTaskText> tasks; // KERNEL_TASK_TEXTS once the first line is written
    std::vector<KernelCpuText> cpus;   // KERNEL_CPU_TEXTS
    KernelNameText names[KERNEL_NAME_TEXTS];
    bool secondKnown;                  // the fields below hold
    uint64_t secondStart;              // nanoseconds since 1970 at the start of that second
    uint8_t secondLength;              // bytes of secondText: the seconds and the point
    char secondText[24];
};
