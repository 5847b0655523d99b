#include "tools/kelfmt/chunkwalk.h"

#include "tools/kelfmt/report.h"

namespace {

// Bytes looked through at a time while searching for the next chunk.
constexpr size_t SEARCH_STEP = 1 << 16;

bool IsChunkMagic(uint32_t magic)
{
    return magic == STDA_MAGIC || magic == TRACE_BLOCK_MAGIC;
}

// What lies at `at`: a sound chunk (true, `chunk` filled), or the fault. `length` gets the
// chunk's length word plus 1, or 0 when no chunk begins there (too few bytes, no magic).
bool LookAtChunk(FileCursor& cursor, uint64_t at, Chunk& chunk, ChunkFault& fault,
                 uint32_t* length, FormatRun& run, bool* readFailed)
{
    *length = 0;
    *readFailed = false;
    uint64_t left = cursor.payload.end - at;
    if (left < CHUNK_HEADER_SIZE) {
        return SetFault(fault, 0, false,
                        "%llu bytes left at the end of the payload are too few for a chunk "
                        "(the header's length does not match the chunks)",
                        static_cast<unsigned long long>(left));
    }
    const uint8_t* header = InputBytes(*cursor.input, at, CHUNK_HEADER_SIZE, run);
    if (header == nullptr) {
        *readFailed = true;
        return false;
    }
    // A chunk's length can be believed only where a chunk begins.
    uint32_t magic = ChunkMagic(header);
    if (!IsChunkMagic(magic)) {
        return SetFault(fault, 0, false,
                        "neither an STDA copy nor a trace block begins here (magic 0x%08x)",
                        magic);
    }
    *length = ChunkLength(header);
    if (*length > left) {
        return SetFault(fault, CHUNK_LAST_OFFSET_WORD, false,
                        "a chunk of %u bytes runs past the end of the payload at offset %llu",
                        *length, static_cast<unsigned long long>(cursor.payload.end));
    }
    const uint8_t* bytes = InputBytes(*cursor.input, at, *length, run);
    if (bytes == nullptr) {
        *readFailed = true;
        return false;
    }
    if (!CheckChunk(bytes, *length, chunk, fault)) {
        return false;
    }
    chunk.fileOffset = at;
    return true;
}

// Where reading goes on after a bad chunk at `at` of `length` bytes: behind it when its
// length can be believed and a chunk begins there, else at the next offset where a sound
// chunk begins; payload.end when there is none.
uint64_t FindResumption(FileCursor& cursor, uint64_t at, uint32_t length, bool lengthTrusted,
                        FormatRun& run)
{
    uint64_t end = cursor.payload.end;
    uint64_t behind = at + length;
    if (length >= CHUNK_HEADER_SIZE && behind <= end) {
        if (behind == end && lengthTrusted) {
            return end;
        }
        if (end - behind >= sizeof(uint32_t)) {
            const uint8_t* next = InputBytes(*cursor.input, behind, sizeof(uint32_t), run);
            if (next == nullptr) {
                return end;
            }
            if (IsChunkMagic(ChunkMagic(next))) {
                return behind;
            }
        }
    }
    Chunk candidate;
    ChunkFault ignored;
    for (uint64_t from = at + 1; from + sizeof(uint32_t) <= end && !run.stopped;) {
        uint64_t left = end - from;
        size_t span = left < SEARCH_STEP + sizeof(uint32_t) ? static_cast<size_t>(left)
                                                            : SEARCH_STEP + sizeof(uint32_t);
        const uint8_t* bytes = InputBytes(*cursor.input, from, span, run);
        if (bytes == nullptr) {
            return end;
        }
        size_t found = span;
        for (size_t i = 0; i + sizeof(uint32_t) <= span; i++) {
            if (IsChunkMagic(ChunkMagic(bytes + i))) {
                found = i;
                break;
            }
        }
        if (found == span) {
            from += span - (sizeof(uint32_t) - 1);
            continue;
        }
        // Magic bytes may also stand inside a payload: only a sound chunk counts.
        uint32_t candidateLength = 0;
        bool readFailed = false;
        if (LookAtChunk(cursor, from + found, candidate, ignored, &candidateLength, run,
                        &readFailed)) {
            return from + found;
        }
        if (readFailed) {
            return end;
        }
        from += found + 1;
    }
    return end;
}

} // namespace

bool FindNextChunk(FileCursor& cursor, FormatRun& run)
{
    const char* name = cursor.input->name.c_str();
    while (!run.stopped && cursor.nextChunkAt < cursor.payload.end) {
        uint64_t at = cursor.nextChunkAt;
        ChunkFault fault;
        uint32_t length = 0;
        bool readFailed = false;
        if (LookAtChunk(cursor, at, cursor.chunk, fault, &length, run, &readFailed)) {
            cursor.nextChunkAt = at + length;
            run.totals.chunks++;
            return true;
        }
        if (readFailed) {
            return false;
        }
        // The chunk cut off by the end of a truncated file was reported with the header.
        bool cutOff = cursor.payload.end - at < CHUNK_HEADER_SIZE ||
                      (length > 0 && at + length > cursor.payload.end);
        if (cursor.payload.truncated && cutOff) {
            return false;
        }
        run.totals.damagedChunks++;
        if (!run.options->keepGoing) {
            ReportBadInput(run, name, at + fault.offset, "%s", fault.message);
            return false;
        }
        uint64_t resumption = FindResumption(cursor, at, length, fault.lengthTrusted, run);
        if (resumption >= cursor.payload.end) {
            ReportBadInput(run, name, at + fault.offset, "%s; no sound chunk follows",
                           fault.message);
            return false;
        }
        ReportBadInput(run, name, at + fault.offset, "%s; going on at offset %llu",
                       fault.message, static_cast<unsigned long long>(resumption));
        cursor.nextChunkAt = resumption;
    }
    return false;
}
