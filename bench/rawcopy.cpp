// The baseline of bench/kernel-source where `trace-cmd record` cannot run: what its recorder
// does, with the same library. One thread per CPU reads the CPU's raw ring buffer of an ftrace
// instance (blocking, woken when the buffer is buffer_percent full) and appends the pages to a
// file; SIGINT or SIGTERM ends the reads, and what is left is flushed.
//   rawcopy INSTANCE DIRECTORY
extern "C" {
#include <tracefs.h>
}

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<bool> stopping{false};
std::vector<struct tracefs_cpu*> readers;

void Stop(int)
{
    stopping = true;
}

void CopyCpu(struct tracefs_cpu* reader, const std::string& path)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        perror(path.c_str());
        return;
    }
    std::vector<char> page(static_cast<size_t>(tracefs_cpu_read_size(reader)));
    while (!stopping) {
        int length = tracefs_cpu_read(reader, page.data(), false);
        if (length > 0) {
            fwrite(page.data(), 1, page.size(), file);
        }
    }
    for (int length; (length = tracefs_cpu_flush(reader, page.data())) > 0;) {
        fwrite(page.data(), 1, page.size(), file);
    }
    fclose(file);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: rawcopy INSTANCE DIRECTORY\n");
        return 2;
    }
    struct tracefs_instance* instance = tracefs_instance_alloc(nullptr, argv[1]);
    if (instance == nullptr) {
        fprintf(stderr, "rawcopy: no instance %s\n", argv[1]);
        return 1;
    }
    long cpus = sysconf(_SC_NPROCESSORS_CONF);
    std::vector<std::thread> threads;
    for (int cpu = 0; cpu < cpus; cpu++) {
        struct tracefs_cpu* reader = tracefs_cpu_open(instance, cpu, false);
        if (reader == nullptr) {
            continue;
        }
        readers.push_back(reader);
        threads.emplace_back(CopyCpu, reader,
                             std::string(argv[2]) + "/cpu" + std::to_string(cpu));
    }
    struct sigaction action = {};
    action.sa_handler = Stop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    while (!stopping) {
        pause();
    }
    for (struct tracefs_cpu* reader : readers) {
        tracefs_cpu_stop(reader); // wakes a blocked read
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (struct tracefs_cpu* reader : readers) {
        tracefs_cpu_close(reader);
    }
    tracefs_instance_free(instance);
    return 0;
}
