// Telling the chunk kinds apart by their magic, and the record chain they share.
#include "tools/kelfmt/chunk.h"

#include "tracefile/record.h"
#include "tracefile/recordchain.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// The result is always false, so a checker can fill the fault and fail in one return statement.
bool SetFault(ChunkFault& fault, uint32_t offset, bool lengthTrusted, const char* format, ...)
{
    fault.offset = offset;
    fault.lengthTrusted = lengthTrusted;
    va_list arguments;
    va_start(arguments, format);
    // A message that is too long is cut to 199 characters and still ends in a zero.
    vsnprintf(fault.message, sizeof fault.message, format, arguments);
    va_end(arguments);
    return false;
}

bool CheckChunk(const uint8_t* bytes, uint32_t length, Chunk& chunk, ChunkFault& fault)
{
    // The magic is read before length is looked at, so the caller must supply enough bytes for it,
    // as LookAtChunk does.
    uint32_t magic = ChunkMagic(bytes);
    if (magic == STDA_MAGIC) {
        return CheckStdaChunk(bytes, length, chunk, fault);
    }
    if (magic == TRACE_BLOCK_MAGIC) {
        return CheckTraceBlock(bytes, length, chunk, fault);
    }
    // Without a known magic the length word means nothing, hence lengthTrusted is false.
    return SetFault(fault, 0, false,
                    "neither an STDA copy nor a trace block begins here (magic 0x%08x)", magic);
}

bool CheckRecordPart(const uint8_t* bytes, RecordPart part, uint32_t* count, ChunkFault& fault)
{
    // The chain starts anew for each part, so sequence numbers are not compared between parts
    // here. *count grows even when the part turns out broken.
    RecordChain chain{};
    bool whole = WalkRecordChain(bytes, part.from, part.to, chain);
    *count += chain.records;
    if (whole) {
        return true;
    }
    uint32_t left = part.to - chain.brokenAt;
    // Passing true for lengthTrusted relies on the caller having verified the checksum first, as
    // CheckTraceBlock does.
    switch (chain.fault) {
    case RECORD_HEADER_CUT:
        return SetFault(fault, chain.brokenAt, true,
                        "garbage records: the last %u bytes of the records are too few for a "
                        "record",
                        left);
    case RECORD_SIZE_BAD:
        return SetFault(fault, chain.brokenAt, true,
                        "garbage records: a record of %u bytes (%zu ... %zu are possible)",
                        chain.faultSize, TRACE_RECORD_HEADER_SIZE, TRACE_RECORD_MAX_SIZE);
    default:
        return SetFault(fault, chain.brokenAt, true,
                        "garbage records: a record of %u bytes runs past the end of the "
                        "records (%u bytes left)",
                        chain.faultSize, left);
    }
}
