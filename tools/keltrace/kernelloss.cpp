// Losses from the per-CPU stats files. A file that cannot be read (a CPU gone offline) is
// passed over until it can; the counters only grow while the instance lives.
#include "tools/keltrace/kernelloss.h"

#include "tracefacility/clock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// The number behind `label` in a stats file's text; 0 when it is not there.
uint64_t StatsNumber(const char* stats, const char* label)
{
    const char* at = strstr(stats, label);
    if (at == nullptr) {
        return 0;
    }
    return strtoull(at + strlen(label), nullptr, 10);
}

// The CPU's lost events so far, or false. The stats file stays open between looks: the
// kernel makes its text anew for every read from its start, and a look then costs no path
// walk through tracefs. A file that fails a read is opened again at the next look.
bool ReadLost(const KernelInstance& instance, int cpu, int& fd, uint64_t& lost)
{
    if (fd < 0) {
        std::string path = instance.directory + "/per_cpu/cpu" + std::to_string(cpu) + "/stats";
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
    }
    char stats[1024];
    ssize_t length;
    do {
        length = pread(fd, stats, sizeof stats - 1, 0);
    } while (length < 0 && errno == EINTR);
    if (length <= 0) {
        // Read only: a failed close loses nothing.
        (void)close(fd);
        fd = -1;
        return false;
    }
    stats[length] = '\0';
    // The labels as the kernel prints them, each at the start of its line.
    lost = StatsNumber(stats, "\noverrun: ") + StatsNumber(stats, "\ncommit overrun: ") +
           StatsNumber(stats, "\ndropped events: ");
    return true;
}

} // namespace

void OpenKernelLosses(KernelLosses& losses, const KernelReaders& readers)
{
    losses.lostSeen.assign(readers.count, 0);
    losses.statsFds.assign(readers.count, -1);
    losses.readAt = 0;
    losses.eventsLost = 0;
}

void CloseKernelLosses(KernelLosses& losses)
{
    for (int& fd : losses.statsFds) {
        if (fd >= 0) {
            (void)close(fd); // read only: a failed close loses nothing
            fd = -1;
        }
    }
}

void WriteKernelLosses(KernelLosses& losses, const KernelReaders& readers,
                       const KernelInstance& instance, KernelStream& stream,
                       FacilityAttachment& attachment, bool now)
{
    uint64_t nowNs = MonotonicNanoseconds();
    if (!now && nowNs - losses.readAt < KERNEL_LOSS_READ_NS) {
        return;
    }
    losses.readAt = nowNs;
    size_t count = readers.count < losses.lostSeen.size() ? readers.count : losses.lostSeen.size();
    count = count < losses.statsFds.size() ? count : losses.statsFds.size();
    for (size_t i = 0; i < count; i++) {
        int cpu = readers.readers[i].cpu;
        uint64_t lost = 0;
        if (!ReadLost(instance, cpu, losses.statsFds[i], lost) || lost <= losses.lostSeen[i]) {
            continue;
        }
        uint64_t newlyLost = lost - losses.lostSeen[i];
        losses.lostSeen[i] = lost;
        losses.eventsLost += newlyLost;
        WriteKernelLoss(stream, attachment, static_cast<uint16_t>(cpu), newlyLost);
    }
}
