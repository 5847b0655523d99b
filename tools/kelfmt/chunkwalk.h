// Walking a payload chunk by chunk, each found from its own word at offset 10; on a bad chunk,
// finding where reading can go on.
#pragma once

#include "tools/kelfmt/cursor.h"

// Finds the next sound chunk from cursor.nextChunkAt on and makes it cursor.chunk; false when
// the payload holds no more (or the run stopped). Every bad chunk met is reported once.
bool FindNextChunk(FileCursor& cursor, FormatRun& run);
