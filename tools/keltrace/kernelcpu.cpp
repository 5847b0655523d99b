// Reading one CPU's raw ring buffer: a sub-buffer (a page of events as the kernel recorded them)
// at a time, without blocking, and its events one after the other.
#include "tools/keltrace/kernelsource.h"

#include <cerrno>

bool NextKernelEvent(KernelSession& session, KernelCpuReader& cpu)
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
            if (length < 0 && errno != EAGAIN && errno != EINTR && !session.readFailed) {
                session.readFailed = true;
                session.readErrno = errno;
            }
            return false;
        }
        cpu.pagesInPass++;
        if (kbuffer_load_subbuffer(cpu.parser, cpu.page.data()) < 0) {
            if (!session.readFailed) {
                session.readFailed = true;
                session.readErrno = EINVAL;
            }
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
