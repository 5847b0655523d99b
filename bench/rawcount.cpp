// Counts the events in files of raw ftrace ring-buffer pages, as copied from
// per_cpu/cpuN/trace_pipe_raw: bench/kernel-source's count for its raw-copy baseline. Prints
// "EVENTS BYTES": BYTES are the kernel's own bytes of those events, each page's header and
// committed bytes (a page copied whole also holds the unused rest, which is not counted).
//   rawcount FILE...
extern "C" {
#include <traceevent/kbuffer.h>
}

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    long pageSize = sysconf(_SC_PAGESIZE);
    std::vector<char> page(static_cast<size_t>(pageSize));
    struct kbuffer* parser = kbuffer_alloc(KBUFFER_LSIZE_SAME_AS_HOST, KBUFFER_ENDIAN_SAME_AS_HOST);
    if (parser == nullptr) {
        fprintf(stderr, "rawcount: cannot allocate a page parser\n");
        return 1;
    }
    unsigned long long events = 0;
    unsigned long long bytes = 0;
    for (int i = 1; i < argc; i++) {
        FILE* file = fopen(argv[i], "rb");
        if (file == nullptr) {
            perror(argv[i]);
            return 1;
        }
        while (fread(page.data(), 1, page.size(), file) == page.size()) {
            if (kbuffer_load_subbuffer(parser, page.data()) < 0) {
                continue;
            }
            // The header: a u64 time stamp and the commit word, a long whose bits 0 ... 29 are
            // the committed bytes.
            unsigned long commit = 0;
            memcpy(&commit, page.data() + 8, sizeof commit);
            bytes += 8 + sizeof commit + (commit & ((1ul << 30) - 1));
            unsigned long long time;
            for (void* data = kbuffer_read_event(parser, &time); data != nullptr;
                 data = kbuffer_next_event(parser, &time)) {
                events++;
            }
        }
        fclose(file);
    }
    kbuffer_free(parser);
    printf("%llu %llu\n", events, bytes);
    return 0;
}
