// Where the bytes of synchronous spool files go: bench/kernel-source's breakdown of what kelvard
// wrote for keltrace kernel. Walks each file's header, its trace blocks and their records, and
// prints one line per part with its bytes, its share and its bytes per event of the pages:
// spool file headers, trace block headers, the pages' record headers (the record header and the
// page record's fixed part), the kernel's own bytes of the pages (header and committed bytes, as
// bench/rawcount counts them), what a page record holds behind them (the stored loss count, or
// the unused rest of a page kept whole), each kind of context record, and what is none of these
// (a file's bytes behind its blocks, a block's bytes behind its records). Files of the ring
// that the run never reached (header length 0: kelvard makes every file of the ring before
// spooling) are counted apart; the last line, "trace bytes N", is what the run wrote: every
// reached file's header and payload.
//   spoolbytes FILE...
extern "C" {
#include <traceevent/kbuffer.h>
}

#include "tracefile/record.h"
#include "tracefile/spoolheader.h"
#include "tracefile/traceblock.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct Part {
    unsigned long long bytes = 0;
    unsigned long long count = 0;
};

std::map<std::string, Part> parts;
std::vector<std::string> order;

void Add(const std::string& name, unsigned long long bytes, unsigned long long count = 1)
{
    if (parts.find(name) == parts.end()) {
        order.push_back(name);
    }
    parts[name].bytes += bytes;
    parts[name].count += count;
}

const char* KindName(uint8_t kind)
{
    switch (kind) {
    case RECORD_KIND_USER: return "user records";
    case RECORD_KIND_GENERATED: return "generated records";
    case RECORD_KIND_KERNEL: return "per-event kernel records";
    case RECORD_KIND_LOSS: return "loss records";
    case RECORD_KIND_KERNEL_FORMAT: return "event formats";
    case RECORD_KIND_KERNEL_PAGE_FORMAT: return "page header formats";
    case RECORD_KIND_KERNEL_CLOCK: return "clock records";
    case RECORD_KIND_KERNEL_NAMES: return "names records";
    case RECORD_KIND_KERNEL_READ_MARK: return "read marks";
    default: return "records of other kinds";
    }
}

unsigned long long events = 0;
struct kbuffer* parser = nullptr;
std::vector<char> pageCopy;

void AddPage(const uint8_t* payload, size_t length)
{
    Add("page record headers", TRACE_RECORD_HEADER_SIZE + KERNEL_PAGE_FIXED_SIZE);
    if (length < KERNEL_PAGE_FIXED_SIZE + 16) {
        Add("damaged pages", length - (length < KERNEL_PAGE_FIXED_SIZE ? length : KERNEL_PAGE_FIXED_SIZE));
        return;
    }
    const uint8_t* page = payload + KERNEL_PAGE_FIXED_SIZE;
    size_t pageLength = length - KERNEL_PAGE_FIXED_SIZE;
    uint64_t commit = 0;
    memcpy(&commit, page + 8, sizeof commit);
    size_t committed = 16 + (commit & ((1ull << 30) - 1));
    if (committed > pageLength || pageLength > pageCopy.size()) {
        Add("damaged pages", pageLength);
        return;
    }
    Add("kernel's bytes (page headers and committed)", committed, 0);
    Add("page rest (loss count, unused room)", pageLength - committed, 0);
    memset(pageCopy.data(), 0, pageCopy.size());
    memcpy(pageCopy.data(), page, pageLength);
    if (kbuffer_load_subbuffer(parser, pageCopy.data()) < 0) {
        return;
    }
    unsigned long long time;
    for (void* data = kbuffer_read_event(parser, &time); data != nullptr;
         data = kbuffer_next_event(parser, &time)) {
        events++;
    }
}

void AddBlock(const uint8_t* block, size_t length)
{
    TraceBlockHeader header;
    memcpy(&header, block, sizeof header);
    Add("trace block headers", header.headerSize);
    size_t at = header.headerSize;
    while (at + TRACE_RECORD_HEADER_SIZE <= length) {
        TraceRecordHeader record;
        memcpy(&record, block + at, sizeof record);
        if (record.size < TRACE_RECORD_HEADER_SIZE || at + record.size > length) {
            break;
        }
        if (record.kind == RECORD_KIND_KERNEL_PAGE) {
            AddPage(block + at + TRACE_RECORD_HEADER_SIZE, record.size - TRACE_RECORD_HEADER_SIZE);
        } else {
            Add(KindName(record.kind), record.size);
        }
        at += record.size;
    }
    Add("block bytes behind its records", length - at, 0);
}

bool AddFile(const char* path)
{
    FILE* file = fopen(path, "rb");
    if (file == nullptr) {
        perror(path);
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (size_t length; (length = fread(chunk, 1, sizeof chunk, file)) > 0;) {
        bytes.insert(bytes.end(), chunk, chunk + length);
    }
    fclose(file);
    if (bytes.size() < SPOOL_HEADER_SIZE) {
        Add("file bytes behind its blocks", bytes.size(), 0);
        return true;
    }
    SpoolFileHeader spool;
    memcpy(&spool, bytes.data(), sizeof spool);
    if (spool.length == 0) {
        Add("ring files the run did not reach", bytes.size(), 1);
        return true;
    }
    Add("spool file headers", SPOOL_HEADER_SIZE);
    size_t end = bytes.size();
    if (spool.length < end - SPOOL_HEADER_SIZE) {
        end = SPOOL_HEADER_SIZE + spool.length;
        Add("file bytes behind its payload", bytes.size() - end, 0);
    }
    size_t at = SPOOL_HEADER_SIZE;
    while (at + TRACE_BLOCK_HEADER_SIZE <= end) {
        TraceBlockHeader header;
        memcpy(&header, bytes.data() + at, sizeof header);
        size_t length = header.lastOffset + 1u;
        if (header.magic != TRACE_BLOCK_MAGIC || header.headerSize < TRACE_BLOCK_HEADER_SIZE ||
            length < header.headerSize || at + length > end) {
            break;
        }
        AddBlock(bytes.data() + at, length);
        at += length;
    }
    Add("payload bytes behind its blocks", end - at, 0);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    pageCopy.resize(TRACE_RECORD_MAX_SIZE);
    parser = kbuffer_alloc(KBUFFER_LSIZE_SAME_AS_HOST, KBUFFER_ENDIAN_SAME_AS_HOST);
    if (parser == nullptr) {
        fprintf(stderr, "spoolbytes: cannot allocate a page parser\n");
        return 1;
    }
    for (int i = 1; i < argc; i++) {
        if (!AddFile(argv[i])) {
            return 1;
        }
    }
    kbuffer_free(parser);
    unsigned long long total = 0;
    for (const auto& [name, part] : parts) {
        if (name != "ring files the run did not reach") {
            total += part.bytes;
        }
    }
    printf("%-46s %12s %7s %9s %9s\n", "part", "bytes", "share", "B/event", "records");
    for (const std::string& name : order) {
        const Part& part = parts[name];
        printf("%-46s %12llu %6.2f%% %9.3f %9llu\n", name.c_str(), part.bytes,
               total ? 100.0 * part.bytes / total : 0.0,
               events ? static_cast<double>(part.bytes) / events : 0.0, part.count);
    }
    printf("%-46s %12llu %6.2f%% %9.3f   (%llu events)\n", "all that the run wrote", total,
           100.0, events ? static_cast<double>(total) / events : 0.0, events);
    printf("trace bytes %llu\n", total);
    return 0;
}
