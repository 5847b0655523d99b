// Reading the CPUs' raw ring buffers: each a sub-buffer (a page of events as the kernel
// recorded them) at a time, without blocking, and its events one after the other; and each
// CPU's count of events its ring buffer could not keep.
#include "tools/keltrace/kernelcpu.h"

#include "tracefacility/clock.h"
#include "tracefile/record.h"

extern "C" {
#include <tracefs.h> // built with -fpermissive: see kernelinstance.cpp
#include <traceevent/kbuffer.h>
}

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Each CPU's counts of lost events are read at most this often while the run goes on.
constexpr uint64_t LOSS_READ_NS = 100000000;

// Opens the CPU's raw ring buffer for reading without blocking; a CPU that is not there (no
// per_cpu directory) is left out. False when one that is there cannot be opened.
bool OpenCpuReader(KernelCpuReaders& readers, const KernelInstance& instance,
                   struct tep_handle* tep, int cpu)
{
    char directory[48];
    snprintf(directory, sizeof directory, "per_cpu/cpu%d", cpu);
    if (!tracefs_dir_exists(instance.handle, directory)) {
        return true;
    }
    KernelCpuReader reader{cpu, nullptr, nullptr, {}, nullptr, 0, 0, 0, 0};
    reader.reader = tracefs_cpu_open(instance.handle, cpu, true);
    if (reader.reader == nullptr) {
        return false;
    }
    reader.parser = tep_kbuffer(tep);
    int pageSize = tracefs_cpu_read_size(reader.reader);
    if (reader.parser == nullptr || pageSize <= 0) {
        tracefs_cpu_close(reader.reader);
        kbuffer_free(reader.parser);
        errno = ENOMEM;
        return false;
    }
    reader.page.assign(static_cast<size_t>(pageSize), 0);
    readers.cpus.push_back(reader);
    return true;
}

// Parses the number behind "label: " in a per-CPU stats file; 0 when it is not there.
uint64_t StatsNumber(const char* stats, const char* label)
{
    const char* at = strstr(stats, label);
    if (at == nullptr) {
        return 0;
    }
    return strtoull(at + strlen(label), nullptr, 10);
}

// Notes the first failure to read a ring buffer; the run reports it at its end.
void NoteReadFailure(KernelCpuReaders& readers, int error)
{
    if (!readers.readFailed) {
        readers.readFailed = true;
        readers.readErrno = error;
    }
}

} // namespace

int OpenKernelCpuReaders(KernelCpuReaders& readers, const KernelInstance& instance,
                         struct tep_handle* tep)
{
    readers = KernelCpuReaders{{}, false, 0, 0, 0, 0};
    long configured = sysconf(_SC_NPROCESSORS_CONF);
    int cpuCount = configured > 0 ? static_cast<int>(configured) : 1;
    for (int cpu = 0; cpu < cpuCount; cpu++) {
        if (!OpenCpuReader(readers, instance, tep, cpu)) {
            int error = errno;
            CloseKernelCpuReaders(readers);
            return ReportTracingFailure(strerror(error));
        }
    }
    return 0;
}

void CloseKernelCpuReaders(KernelCpuReaders& readers)
{
    for (KernelCpuReader& cpu : readers.cpus) {
        tracefs_cpu_close(cpu.reader);
        kbuffer_free(cpu.parser);
    }
    readers.cpus.clear();
}

bool NextKernelEvent(KernelCpuReaders& readers, KernelCpuReader& cpu)
{
    if (cpu.data != nullptr) {
        cpu.data = kbuffer_next_event(cpu.parser, &cpu.time);
        if (cpu.data != nullptr) {
            cpu.size = kbuffer_event_size(cpu.parser);
            return true;
        }
    }
    for (;;) {
        int length = tracefs_cpu_read(cpu.reader, cpu.page.data(), true);
        if (length <= 0) {
            // Nothing there just now (EAGAIN), or a signal; anything else is a failure.
            if (length < 0 && errno != EAGAIN && errno != EINTR) {
                NoteReadFailure(readers, errno);
            }
            return false;
        }
        cpu.pagesInPass++;
        if (kbuffer_load_subbuffer(cpu.parser, cpu.page.data()) < 0) {
            NoteReadFailure(readers, EINVAL);
            return false;
        }
        cpu.data = kbuffer_read_event(cpu.parser, &cpu.time);
        if (cpu.data != nullptr) {
            cpu.size = kbuffer_event_size(cpu.parser);
            return true;
        }
        // A sub-buffer with no event in it (padding only): on to the next.
    }
}

void AddKernelLosses(KernelCpuReaders& readers, const KernelInstance& instance,
                     KernelBatch& batch, bool now)
{
    uint64_t nowNs = MonotonicNanoseconds();
    if (!now && nowNs - readers.lossesReadAt < LOSS_READ_NS) {
        return;
    }
    readers.lossesReadAt = nowNs;
    for (KernelCpuReader& reader : readers.cpus) {
        char file[48];
        snprintf(file, sizeof file, "per_cpu/cpu%d/stats", reader.cpu);
        char* stats = tracefs_instance_file_read(instance.handle, file, nullptr);
        if (stats == nullptr) {
            continue; // a CPU gone offline
        }
        // overrun: overwritten before they were read; dropped events: refused when full.
        uint64_t lost = StatsNumber(stats, "\noverrun: ") + StatsNumber(stats, "dropped events: ");
        free(stats);
        if (lost <= reader.lostSeen) {
            continue;
        }
        uint64_t newlyLost = lost - reader.lostSeen;
        reader.lostSeen = lost;
        readers.eventsLost += newlyLost;
        uint8_t* payload = AddBatchRecord(batch, RECORD_KIND_LOSS, KERNEL_LOSS_MAJOR,
                                          static_cast<uint16_t>(reader.cpu), sizeof newlyLost);
        memcpy(payload, &newlyLost, sizeof newlyLost);
    }
}
