// The names of the processes that kernel events belong to: a live process's from /proc, a gone
// one's from the names the kernel saved, through a cache by pid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct tep_handle;

// Names are looked up through a cache of this many entries (a power of two), by pid.
constexpr size_t KERNEL_COMM_SLOTS = 4096;
constexpr size_t KERNEL_COMM_LENGTH = 16; // the kernel keeps 15 bytes and a zero

// A name looked up for a pid, valid while generation matches the names' generation.
struct KernelCommSlot {
    int32_t pid;
    uint32_t generation;
    bool unknown;         // "<...>": the process was gone and the kernel had no name for it
    uint64_t namesReadAt; // savedReadAt when the name was looked up
    uint8_t length;
    char name[KERNEL_COMM_LENGTH];
};

// The cache of names and the kernel's saved names behind it.
struct KernelNames {
    struct tep_handle* saved;          // the kernel's saved names read so far
    std::vector<KernelCommSlot> slots; // KERNEL_COMM_SLOTS
    uint32_t generation;               // moves on with every renewal; 0 before the first pass
    uint64_t savedReadAt;              // monotonic nanoseconds of the last read of saved names
    uint64_t renewedAt;                // and of the last new generation of the cache
};

// Makes the empty cache and reads the names the kernel saved so far; 0, or KELTRACE_FAILED
// once its one line has been printed.
int OpenKernelNames(KernelNames& names);

// Frees the names; safe on names half opened and more than once.
void CloseKernelNames(KernelNames& names);

// At the start of a pass: reads the names of processes the kernel saved at the first pass, and
// every 100 ms lets the cached names be looked up again.
void RenewKernelNames(KernelNames& names);

// The name of `pid`, through the cache: the live process's, else the one the kernel saved.
const KernelCommSlot& KernelCommandName(KernelNames& names, int pid);
