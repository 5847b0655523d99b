/*
 * Unpacks a record's header into an EventRecord, whose payload pointer still refers to the
 * caller's bytes, and names record kinds.
 */
#include "tools/kelfmt/event.h"

#include "tracefile/record.h"

#include <cstring>

void DecodeEventRecord(const uint8_t* bytes, uint64_t fileOffset, EventRecord& event)
{
    TraceRecordHeader header;
    // Copied out, so that the record needs no particular alignment.
    memcpy(&header, bytes, sizeof header);
    event.size = header.size;
    event.kind = header.kind;
    event.cpu = header.cpu;
    event.major = header.major;
    event.minor = header.minor;
    event.pid = header.pid;
    event.tid = header.tid;
    event.sequence = header.sequence;
    event.timestamp = header.timestamp;
    event.payload = bytes + TRACE_RECORD_HEADER_SIZE;
    // The size must be at least the header's, or this wraps to a huge count; 52 bytes give 16.
    event.payloadSize = static_cast<uint32_t>(header.size - TRACE_RECORD_HEADER_SIZE);
    event.fileOffset = fileOffset;
}

const char* EventName(const EventRecord& event)
{
    switch (event.kind) {
    case RECORD_KIND_USER:
        return "user";
    case RECORD_KIND_GENERATED:
        return "generated";
    case RECORD_KIND_KERNEL:
        return "kernel";
    case RECORD_KIND_LOSS:
        return "loss";
    }
    return "unknown";
}
