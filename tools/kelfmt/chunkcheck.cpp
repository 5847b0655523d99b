// Telling the chunk kinds apart by their magic, and the record chain they share.
#include "tools/kelfmt/chunk.h"

#include "kerneltrace/stda.h"
#include "kerneltrace/traceblock.h"
#include "tracefacility/record.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

uint32_t ChunkMagic(const uint8_t* bytes)
{
    uint32_t magic;
    memcpy(&magic, bytes, sizeof magic);
    return magic;
}

bool SetFault(ChunkFault& fault, uint32_t offset, bool lengthTrusted, const char* format, ...)
{
    fault.offset = offset;
    fault.lengthTrusted = lengthTrusted;
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(fault.message, sizeof fault.message, format, arguments);
    va_end(arguments);
    return false;
}

bool CheckChunk(const uint8_t* bytes, uint32_t length, Chunk& chunk, ChunkFault& fault)
{
    uint32_t magic = ChunkMagic(bytes);
    if (magic == STDA_MAGIC) {
        return CheckStdaChunk(bytes, length, chunk, fault);
    }
    if (magic == TRACE_BLOCK_MAGIC) {
        return CheckTraceBlock(bytes, length, chunk, fault);
    }
    return SetFault(fault, 0, false,
                    "neither an STDA copy nor a trace block begins here (magic 0x%08x)", magic);
}

bool CheckRecordPart(const uint8_t* bytes, RecordPart part, uint32_t* count, ChunkFault& fault)
{
    uint32_t at = part.from;
    while (at < part.to) {
        uint32_t left = part.to - at;
        if (left < TRACE_RECORD_HEADER_SIZE) {
            return SetFault(fault, at, true,
                            "garbage records: the last %u bytes of the records are too few "
                            "for a record",
                            left);
        }
        uint16_t size;
        memcpy(&size, bytes + at + offsetof(TraceRecordHeader, size), sizeof size);
        if (size < TRACE_RECORD_HEADER_SIZE || size > TRACE_RECORD_MAX_SIZE) {
            return SetFault(fault, at, true,
                            "garbage records: a record of %u bytes (36 ... 8192 are possible)",
                            size);
        }
        if (size > left) {
            return SetFault(fault, at, true,
                            "garbage records: a record of %u bytes runs past the end of the "
                            "records (%u bytes left)",
                            size, left);
        }
        at += size;
        (*count)++;
    }
    return true;
}
