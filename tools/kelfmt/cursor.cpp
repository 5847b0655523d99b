/*
 * Turns one input into a stream of head items: for each sound chunk a chunk start, then its
 * records part by part. StartCursor checks the header and fetches the first item through
 * AdvanceCursor; each further call of that replaces the head. When the parts of the current chunk
 * run out, FindNextChunk supplies another, until there is none and the cursor is done.
 */
#include "tools/kelfmt/cursor.h"

#include "tools/kelfmt/chunkwalk.h"
#include "tools/kelfmt/report.h"

bool StartCursor(FileCursor& cursor, InputFile& input, uint32_t fileIndex, FormatRun& run)
{
    cursor.input = &input;
    cursor.fileIndex = fileIndex;
    cursor.inChunk = false;
    // Set before the checks, so that a bad or unused input leaves a cursor on which AdvanceCursor
    // returns false.
    cursor.done = true;
    if (!CheckInputHeader(input, run, cursor.payload)) {
        run.totals.badFiles++;
        return false;
    }
    if (cursor.payload.form == FORM_UNUSED) {
        run.totals.unusedFiles++;
        ReportFile(run, input.name.c_str(), false, "unused (length 0): no events");
        return false;
    }
    cursor.nextChunkAt = cursor.payload.start;
    cursor.done = false;
    return AdvanceCursor(cursor, run);
}

// The chunk start item for the chunk just found.
static void HeadChunkStart(FileCursor& cursor)
{
    Chunk& chunk = cursor.chunk;
    // Stands when every part is empty, so that the chunk start still has a time.
    chunk.firstTime = chunk.chunkTime;
    uint64_t firstSequence = chunk.firstSequence;
    for (int part = 0; part < chunk.partCount; part++) {
        // The first part is empty when every record before the wrap was dropped.
        if (chunk.parts[part].from < chunk.parts[part].to) {
            EventRecord first;
            DecodeEventRecord(chunk.bytes + chunk.parts[part].from, 0, first);
            chunk.firstTime = first.timestamp;
            firstSequence = first.sequence;
            break;
        }
    }
    cursor.head.kind = ITEM_CHUNK_START;
    cursor.head.time = chunk.firstTime;
    cursor.head.sequence = firstSequence;
    // Points into the cursor itself: a copy of the cursor would still refer to the original's
    // chunk.
    cursor.head.chunk = &chunk;
    cursor.inChunk = true;
    cursor.part = 0;
    cursor.at = chunk.parts[0].from;
}

bool AdvanceCursor(FileCursor& cursor, FormatRun& run)
{
    if (cursor.done || run.stopped) {
        cursor.done = true;
        return false;
    }
    if (cursor.inChunk) {
        Chunk& chunk = cursor.chunk;
        while (cursor.part < chunk.partCount) {
            if (cursor.at < chunk.parts[cursor.part].to) {
                cursor.head.kind = ITEM_EVENT;
                DecodeEventRecord(chunk.bytes + cursor.at, chunk.fileOffset + cursor.at,
                                  cursor.head.event);
                cursor.head.time = cursor.head.event.timestamp;
                cursor.head.sequence = cursor.head.event.sequence;
                // Sizes chain the records: one of 48 bytes at offset 64 puts the next at 112.
                cursor.at += cursor.head.event.size;
                return true;
            }
            // An empty part falls through to the next one here without handing out an item.
            cursor.part++;
            if (cursor.part < chunk.partCount) {
                cursor.at = chunk.parts[cursor.part].from;
            }
        }
        cursor.inChunk = false;
    }
    if (!FindNextChunk(cursor, run)) {
        cursor.done = true;
        return false;
    }
    HeadChunkStart(cursor);
    return true;
}
